/*
 * Gives app::detect a body that returns an error without using its context.
 */
#include "provider/app.h"

namespace provider {

core::Result<void> app::detect(const core::Context&) {
  return core::fail("GPU detection is not available in this build yet.");
}

}  // namespace provider
