#pragma once

#include <filesystem>

namespace testsupport {

// A fresh directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder holding the built programs: $TESSARYN_BIN_DIR, else the folder of the running program
// (every program of the build lands in build/bin), so a test or benchmark runs from any folder.
std::filesystem::path binDir();
// The project's source folder: $TESSARYN_SOURCE_DIR, else the one this build was configured from.
std::filesystem::path sourceDir();

}  // namespace testsupport
