/*
 * Answers a rewards refresh with a fixed error and changes no state.
 */
#include "provider/app.h"

namespace provider {

core::Result<void> app::refreshRewards(const core::Context&) {
  return core::fail("Current withdrawal balance is unavailable. Your earned total is unchanged.");
}

}  // namespace provider
