/*
 * Makes and removes private scratch folders and finds the folders of the build and the sources.
 * For the latter two, an environment variable wins over the built-in answer. A TempDir either owns
 * a folder it created itself or its constructor throws.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/hex.h"
#include "core/random.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system_error.h"

namespace testsupport {

TempDir::TempDir() {
  // A private folder under a random name, made exclusively (as mkdtemp does, on every system).
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = core::randomBytes(6);
    if (!suffix) break;
    auto candidate = std::filesystem::temp_directory_path() / ("tessaryn-test-" + core::hex(*suffix));
    auto made = platform::makeDir(candidate, platform::kPrivateDir);
    if (made) {
      path_ = candidate;
      return;
    }
    // Only a name already taken is worth another try; any other error would come back each time.
    if (!platform::alreadyExists(made.error())) break;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path binDir() {
  if (const char* dir = std::getenv("TESSARYN_BIN_DIR")) return dir;
  auto self = platform::currentProgram();
  return self ? self->parent_path() : std::filesystem::path("build/bin");
}

std::filesystem::path sourceDir() {
  if (const char* dir = std::getenv("TESSARYN_SOURCE_DIR")) return dir;
  return TESSARYN_CONFIGURED_SOURCE_DIR;
}

}  // namespace testsupport
