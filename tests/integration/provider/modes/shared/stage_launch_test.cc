// Finding the stage runtime: the one released beside the provider, else the pinned download.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/sha256.h"
#include "provider/modes/shared/stage_launch.h"
#include "provider/app/app.h"
#include "provider/setup/download.h"
#include "provider/gpu/tools.h"
#include "support/files.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

using testsupport::readFile;

namespace fs = std::filesystem;

// Each test gets a new fixture with its own server, data folder and installation folder, so an
// empty request list proves that this test downloaded nothing.
class ResidentRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    files.addFile("/ai/downloads/shared/windows-runtime", runtime);
    // The pin comes from the same bytes the server offers, so a download always matches it and
    // only a released file can differ.
    pin = Artifact{server.origin() + "/ai/downloads/shared/windows-runtime", core::sha256Hex(runtime),
                   static_cast<int64_t>(runtime.size())};
  }

  const std::string runtime = "#!/bin/sh\necho stage runtime\n";
  testsupport::RangeFileServer files;
  // The server takes its handler from `files`, so `files` has to be declared first; it is then
  // also destroyed after the server.
  testsupport::LoopbackServer server{files.handler()};
  testsupport::TempDir data, installation;
  App a{data.path(), std::string(64, 's'), "127.0.0.1:1"};
  Artifact pin;
};

TEST_F(ResidentRuntime, TheReleasedRuntimeIsUsedWhenItMatches) {
  fs::create_directories(installation.path() / "shared-runtime");
  auto released = installation.path() / "shared-runtime" / kStageRuntimeExe;
  // Binary mode keeps each newline as one byte, as in the hashed string. The temporary stream
  // closes at the end of the statement, so the file is complete before it is verified.
  std::ofstream(released, std::ios::binary) << runtime;
  auto found = residentRuntime(core::Context::background(), a, installation.path(), pin);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, released);
  EXPECT_TRUE(files.requests().empty());
}

TEST_F(ResidentRuntime, AnAlteredReleasedRuntimeIsRefusedAndNotReplaced) {
  fs::create_directories(installation.path() / "shared-runtime");
  auto released = installation.path() / "shared-runtime" / kStageRuntimeExe;
  // The ten added bytes change both the size and the digest.
  std::ofstream(released, std::ios::binary) << runtime << "# altered\n";
  auto found = residentRuntime(core::Context::background(), a, installation.path(), pin);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "Bundled shared runtime failed verification. Extract the official release again.");
  EXPECT_EQ(readFile(released), runtime + "# altered\n");
  // The server could deliver a good copy, but a released file that fails verification must end in
  // an error, not in a fallback to the download.
  EXPECT_TRUE(files.requests().empty());
}

TEST_F(ResidentRuntime, WithoutAReleasedRuntimeThePinnedOneIsFetchedAndMadeRunnable) {
  auto found = residentRuntime(core::Context::background(), a, installation.path(), pin);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, data.path() / "shared-runtime" / kStageRuntimeExe);
  EXPECT_EQ(readFile(*found), runtime);
  EXPECT_EQ(fs::status(*found).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The detail keeps the last message that was set, so the verifying text is still there after
  // success.
  EXPECT_EQ(a.withState([](const State& s) { return s.Detail; }), "Verifying the pinned shared-model GPU runtime…");
}

}  // namespace
}  // namespace provider
