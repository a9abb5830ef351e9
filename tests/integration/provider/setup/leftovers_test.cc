// What an interrupted earlier run left in the data directory goes at the next start; everything else the
// directory holds stays, the shared mode's resumable partial files included.
#include "provider/setup/leftovers.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

using testsupport::writeFile;

TEST(LeftoversTest, StaleDownloadsAndExtractionsGoAndNothingElse) {
  testsupport::TempDir tmp;
  const auto dir = tmp.path() / "data";
  std::filesystem::create_directories(dir / "extract-42" / "llama" / "bin");
  writeFile(dir / "extract-42" / "llama" / "bin" / "llama-server", "half an extraction");
  std::filesystem::create_directories(dir / "extract-7");
  writeFile(dir / "download-3141592653.part", std::string(4096, 'p'));
  writeFile(dir / "download-0.part", "");
  writeFile(dir / "panel-8675309.html", "a page with a dead session token");
  writeFile(dir / "llama-key-12.txt", "a dead server key");

  // Kept: the verified files, the identity, the shared mode's partial files (they resume), and names
  // that are not the temporary names this program makes.
  const std::filesystem::path kept[] = {
      "runtime.zip",
      "provider-identity.dat",
      "provider.lock",
      std::filesystem::path("shared-models") / "stage-0.gguf.part",
      std::filesystem::path("shared-runtime") / "tessaryn-stage.part",
      std::filesystem::path("shared-models") / "download-5.part",
      "download-.part",
      "download-12.partial",
      "download-1x.part",
      "extract-",
      "extract-9a",
      "my-extract-3",
      "panel-.html",
      "panel-1.htm",
      "llama-key-1.txt.bak",
  };
  for (const auto& name : kept) {
    std::filesystem::create_directories((dir / name).parent_path());
    writeFile(dir / name, "keep");
  }
  std::filesystem::create_directories(dir / "runtime");
  writeFile(dir / "runtime" / "llama-server", "installed");

  // A link named like a leftover goes, and what it points to stays.
  const auto outside = tmp.path() / "outside";
  std::filesystem::create_directories(outside);
  writeFile(outside / "precious", "not the provider's");
  if (testsupport::kSymbolicLinks) {
    std::filesystem::create_directory_symlink(outside, dir / "extract-99");
    std::filesystem::create_symlink(outside / "precious", dir / "download-99.part");
  }

  removeLeftovers(dir);

  for (const char* gone : {"extract-42", "extract-7", "download-3141592653.part", "download-0.part", "extract-99",
                           "download-99.part", "panel-8675309.html", "llama-key-12.txt"}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / gone))) << gone;
  }
  for (const auto& name : kept) EXPECT_EQ(testsupport::readFile(dir / name), "keep") << name;
  EXPECT_EQ(testsupport::readFile(dir / "runtime" / "llama-server"), "installed");
  EXPECT_EQ(testsupport::readFile(outside / "precious"), "not the provider's");
}

TEST(LeftoversTest, AMissingDirectoryIsNothingToDo) {
  testsupport::TempDir tmp;
  removeLeftovers(tmp.path() / "absent");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "absent"));
}

}  // namespace
}  // namespace provider
