#include "provider/app.h"

namespace provider {

core::Result<void> app::startResidentContribution(const core::Context&, const std::string&, const std::string&) {
  return core::fail("Shared-model contribution is not available in this build yet.");
}

}  // namespace provider
