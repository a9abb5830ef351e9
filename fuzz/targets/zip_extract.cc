// Archive extraction: the input is written as an archive file and extracted into a fresh folder, which
// nothing may be written outside of.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "provider/setup/extract.h"
#include "support/fuzz_input.h"

namespace fs = std::filesystem;

namespace {

// Files in memory where the system offers a folder for them: every input writes, extracts and removes
// files, which on a disk's file system cost more than the extraction itself.
fs::path scratchRoot() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

// One folder for the whole run: "archive.zip" and "sentinel" beside "out/", which each input gets anew.
struct Workspace {
  Workspace() {
    std::string pattern = (scratchRoot() / "tessaryn-fuzz-zip-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    std::ofstream(root / "sentinel") << "untouched";
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Workspace ws;
  fs::path archive = ws.root / "archive.zip";
  fs::path out = ws.root / "out";
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directory(out);
  std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
  (void)provider::extractZip(core::Context::background(), archive, out);
  // Whatever the archive says, the folder beside the destination stays as it was.
  for (const auto& entry : fs::directory_iterator(ws.root)) {
    auto name = entry.path().filename();
    if (name != "archive.zip" && name != "sentinel" && name != "out") std::abort();
  }
  std::ifstream sentinel(ws.root / "sentinel");
  std::string kept;
  sentinel >> kept;
  if (kept != "untouched") std::abort();
  return 0;
}
