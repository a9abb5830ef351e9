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
  if (const char* dir = std::getenv("TESSARYN_BIN_DIR")) return dir;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("build/bin") : self.parent_path();
}

std::filesystem::path sourceDir() {
  if (const char* dir = std::getenv("TESSARYN_SOURCE_DIR")) return dir;
  return TESSARYN_CONFIGURED_SOURCE_DIR;
}

}  // namespace testsupport
