#include "platform/browser.h"

#include "platform/paths.h"
#include "platform/process.h"

namespace platform {

void openURL(const std::string& url) {
  ProcessSpec spec;
  // The desktop's URL opener, looked up as a shell would.
  spec.program = findOnPath("xdg-open");
  if (spec.program.empty()) return;
  spec.args = {url};
  (void)runProcess(core::Context::background(), spec);
}

}  // namespace platform
