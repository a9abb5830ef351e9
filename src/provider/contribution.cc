#include "provider/app.h"

namespace provider {

core::Result<void> app::startContribution(const core::Context&, const std::string&, const std::string&, bool collective,
                                          int64_t) {
  if (collective) return core::fail("Legacy RPC contribution is not available in this build yet.");
  return core::fail("Independent-model contribution is not available in this build yet.");
}

}  // namespace provider
