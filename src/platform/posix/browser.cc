#include "platform/browser.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/process.h"

namespace platform {

namespace {

// The desktop's URL opener, looked up in PATH as a shell would.
std::filesystem::path findOpener() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / "xdg-open";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

void openURL(const std::string& url) {
  ProcessSpec spec;
  spec.program = findOpener();
  if (spec.program.empty()) return;
  spec.args = {url};
  (void)runProcess(core::Context::background(), spec);
}

}  // namespace platform
