// Finding the stage runtime: the one released beside the provider, else the pinned download.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/sha256.h"
#include "provider/app.h"
#include "provider/download.h"
#include "provider/tools.h"
#include "support/files.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

using testsupport::readFile;

namespace fs = std::filesystem;

class ResidentRuntime : public ::testing::Test {
 protected:
  // The pin is computed here because it needs the server's origin, which is known only once the
  // server member has been constructed.
  void SetUp() override {
    files.addFile("/ai/downloads/shared/windows-runtime", runtime);
    pin = artifact{server.origin() + "/ai/downloads/shared/windows-runtime", core::sha256Hex(runtime),
                   static_cast<int64_t>(runtime.size())};
  }

  const std::string runtime = "#!/bin/sh\necho stage runtime\n";
  // Declared ahead of the server that uses its handler; members are destroyed in reverse, so the
  // server goes first.
  testsupport::RangeFileServer files;
  testsupport::LoopbackServer server{files.handler()};
  testsupport::TempDir data, installation;
  app a{data.path(), std::string(64, 's'), "127.0.0.1:1"};
  artifact pin;
};

TEST_F(ResidentRuntime, TheReleasedRuntimeIsUsedWhenItMatches) {
  fs::create_directories(installation.path() / "shared-runtime");
  auto released = installation.path() / "shared-runtime" / kStageRuntimeExe;
  // The stream is a temporary that is flushed and closed at the end of this statement, so the
  // lookup below reads the whole file.
  std::ofstream(released) << runtime;
  auto found = a.residentRuntime(core::Context::background(), installation.path(), pin);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, released);
  // A matching released file is enough by itself: the pinned address is not contacted even to
  // compare.
  EXPECT_TRUE(files.requests().empty());
}

TEST_F(ResidentRuntime, AnAlteredReleasedRuntimeIsRefusedAndNotReplaced) {
  fs::create_directories(installation.path() / "shared-runtime");
  auto released = installation.path() / "shared-runtime" / kStageRuntimeExe;
  std::ofstream(released) << runtime << "# altered\n";
  auto found = a.residentRuntime(core::Context::background(), installation.path(), pin);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "Bundled shared runtime failed verification. Extract the official release again.");
  // The altered file must stay byte for byte as it was; the error asks the user to extract the
  // release again.
  EXPECT_EQ(readFile(released), runtime + "# altered\n");
  EXPECT_TRUE(files.requests().empty());
}

TEST_F(ResidentRuntime, WithoutAReleasedRuntimeThePinnedOneIsFetchedAndMadeRunnable) {
  auto found = a.residentRuntime(core::Context::background(), installation.path(), pin);
  ASSERT_TRUE(found) << found.error().message();
  // The fetched runtime goes into the data folder, and the installation folder is only looked at.
  EXPECT_EQ(*found, data.path() / "shared-runtime" / kStageRuntimeExe);
  EXPECT_EQ(readFile(*found), runtime);
  // Masking with owner_exec tests that one bit, so the other permissions may differ without
  // failing the test.
  EXPECT_EQ(fs::status(*found).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(a.withState([](const state& s) { return s.Detail; }), "Verifying the pinned shared-model GPU runtime…");
}

}  // namespace
}  // namespace provider
