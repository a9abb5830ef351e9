#include "platform/browser.h"

#include "platform/paths.h"
#include "platform/process.h"

namespace platform {

void openInBrowser(const std::filesystem::path& page) {
  ProcessSpec spec;
  // The desktop's opener, looked up as a shell would.
  spec.program = findOnPath("xdg-open");
  if (spec.program.empty()) return;
  spec.args = {page.string()};
  (void)runProcess(core::Context::background(), spec);
}

}  // namespace platform
