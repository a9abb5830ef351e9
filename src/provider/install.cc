#include "provider/install.h"

#include <sys/stat.h>

#include "provider/app.h"
#include "provider/tools.h"

namespace provider {

bool installed(const std::filesystem::path& dir) {
  struct stat st;
  return stat((dir / "runtime" / kLlamaServerExe).c_str(), &st) == 0;
}

core::Result<void> app::installRuntime(const core::Context&) {
  return core::fail("Runtime installation is not available in this build yet.");
}

}  // namespace provider
