#include "platform/browser.h"

#include "platform/process.h"

namespace platform {

void openURL(const std::string& url) {
  ProcessSpec spec;
  spec.program = "/usr/bin/xdg-open";
  spec.args = {url};
  (void)runProcess(core::Context::background(), spec);
}

}  // namespace platform
