#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaryn-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path binDir() {
  const char* dir = std::getenv("TESSARYN_BIN_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path("build/bin");
}

}  // namespace testsupport
