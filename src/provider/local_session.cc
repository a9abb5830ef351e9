#include "provider/app.h"

namespace provider {

core::Result<void> app::serveModel(const core::Context&, const identity&, const std::string&, bool) {
  return core::fail("Local model sessions are not available in this build yet.");
}

}  // namespace provider
