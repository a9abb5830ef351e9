/*
 * Checks installation from the downloaded archive to the runtime folder, the model file and the
 * GPU list in the application's state. The fixture packs an archive around a fake llama-server,
 * offers it on a loopback server and returns pins computed from those same bytes. Most tests then
 * call the install functions directly and look at the data folder and the state. The error and
 * stop tests go through App::begin instead, because the final phase is set when an operation ends.
 * Two further tests cover the preparation of a model and the rounding of percentages.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/sha256.h"
#include "provider/gpu/devices.h"
#include "provider/gpu/tools.h"
#include "provider/app/app.h"
#include "provider/setup/install.h"
#include "provider/setup/manifest.h"
#include "provider/modes/individual/models.h"
#include "support/files.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "support/tar_builder.h"
#include "support/zip_builder.h"

namespace provider {
namespace {

using testsupport::readFile;
using testsupport::writeFile;

namespace fs = std::filesystem;
using testsupport::FileScript;
using testsupport::ZipEntry;

// The fake server reports this as one device, which the state shows as "Simulated GPU (8192 MiB,
// 8000 MiB free)".
const std::string kOneGPU = R"({"devices": [{"name": "Simulated GPU", "totalMiB": 8192, "freeMiB": 8000}]})";

// The fake runtime as the archive carries it: an executable llama-server with its configuration.
ZipEntry server(const std::string& folder) {
  // The mode 0100755 marks a regular file with execute permission. The server has to be runnable
  // after extraction, since listing the GPUs starts it.
  return ZipEntry::file(folder + kLlamaServerExe, readFile(testsupport::binDir() / kLlamaServerExe), 0100755);
}

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() : http(files.handler()), a(tmp.path() / "data", "session", "127.0.0.1:0") {
    // The data folder lies below the temporary folder and is created before anything is installed
    // into it.
    fs::create_directory(a.dataDir());
    files.addFile("/model.gguf", model);
  }

  // Packs `entries` as the runtime archive the server offers, and pins it.
  InstallManifest serve(const std::vector<ZipEntry>& entries, FileScript script = {}) {
    // The archive is built outside the data folder, so whatever a test finds there was put there
    // by the install.
    const fs::path zip = tmp.path() / "archive.zip";
    testsupport::writeZip(zip, entries);
    std::string bytes = readFile(zip);
    InstallManifest pins{{http.origin() + "/runtime.zip", core::sha256Hex(bytes), static_cast<int64_t>(bytes.size())},
                         {http.origin() + "/model.gguf", core::sha256Hex(model), static_cast<int64_t>(model.size())}};
    // The bytes are moved away here, so the digest and the size must be taken before this line.
    files.addFile("/runtime.zip", std::move(bytes), script);
    return pins;
  }

  // The same as a gzip-compressed tar archive, as the Linux builds of llama.cpp are published.
  InstallManifest serveTarGz(const std::vector<testsupport::TarEntry>& entries) {
    std::string bytes = testsupport::tarGzBytes(entries, true);
    InstallManifest pins{{http.origin() + "/llama-bin-ubuntu-vulkan-x64.tar.gz", core::sha256Hex(bytes), static_cast<int64_t>(bytes.size())},
                         {http.origin() + "/model.gguf", core::sha256Hex(model), static_cast<int64_t>(model.size())}};
    files.addFile("/llama-bin-ubuntu-vulkan-x64.tar.gz", std::move(bytes));
    return pins;
  }

  std::vector<ZipEntry> runtimeIn(const std::string& folder, const std::string& config = kOneGPU) {
    // The README stays at the top of the archive whatever `folder` is. With a folder name it lies
    // outside the server's folder and must not be installed.
    return {server(folder), ZipEntry::file(folder + "fake-llama.json", config),
            ZipEntry::file(folder + kRpcServerExe, "rpc", 0100755), ZipEntry::file("README.md", "top level")};
  }

  int requestsFor(const std::string& path) const {
    int n = 0;
    // The comparison adds 1 for a request with this path and 0 for another.
    for (const auto& r : files.requests()) n += r.path == path;
    return n;
  }

  bool extractFoldersLeft() const {
    for (const auto& e : fs::directory_iterator(a.dataDir())) {
      if (e.path().filename().string().starts_with("extract-")) return true;
    }
    return false;
  }

  // Runs `op` as the application's operation and waits for its end.
  void runOperation(const std::string& phase, Operation op) {
    // begin() returns while the operation is still running, so the state is final only after the
    // wait below. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(a.begin(phase, std::move(op)).has_value());
    ASSERT_TRUE(a.done()->waitFor(std::chrono::seconds(60)));
  }

  std::string model = std::string(300000, 'm');
  testsupport::TempDir tmp;
  testsupport::RangeFileServer files;
  testsupport::LoopbackServer http;
  // Declared last because it is built on a path inside `tmp`; it is also destroyed before that
  // folder.
  App a;
};

TEST_F(InstallTest, InstallsTheFolderHoldingTheServerAndListsTheGPUs) {
  auto pins = serve(runtimeIn("llama-b10107-bin/"));
  auto result = install(core::Context::background(), a, pins);
  ASSERT_TRUE(result.has_value()) << result.error().message();

  EXPECT_TRUE(runtimeInstalled(a.dataDir()));
  EXPECT_TRUE(fs::exists(a.dataDir() / "runtime" / kRpcServerExe));
  // Only the contents of the folder holding the server become the runtime folder, so the top-level
  // file is left out.
  EXPECT_FALSE(fs::exists(a.dataDir() / "runtime" / "README.md"));
  EXPECT_EQ(readFile(a.dataDir() / kTestModelFile), model);
  EXPECT_FALSE(extractFoldersLeft());
  a.withState([](const State& s) {
    EXPECT_TRUE(s.Installed);
    ASSERT_TRUE(s.Devices);
    ASSERT_EQ(s.Devices->size(), 1u);
    EXPECT_EQ((*s.Devices)[0].ID, "Vulkan0");
    EXPECT_EQ((*s.Devices)[0].Name, "Simulated GPU (8192 MiB, 8000 MiB free)");
    EXPECT_EQ(s.Phase, "Installing");
    // The last message is about the model, whose download therefore reports after the runtime's.
    EXPECT_EQ(s.Detail, "Downloading Qwen 1.5B test model: 100%");
  });
}

TEST_F(InstallTest, InstallsALinuxTarGzRuntimeWithItsVersionedLibraries) {
  std::vector<testsupport::TarEntry> entries;
  for (const auto& e : runtimeIn("llama-b10107/")) entries.emplace_back(e);
  testsupport::TarEntry link;
  link.name = "llama-b10107/libllama.so.0";
  // In the tar format, type '2' is a symbolic link.
  link.type = '2';
  link.linkTarget = "libllama.so.0.0.10107";
  entries.push_back(link);
  // The target follows its link in the archive, so the link cannot be resolved at the moment it is
  // read.
  entries.emplace_back(ZipEntry::file("llama-b10107/libllama.so.0.0.10107", "library", 0100755));
  auto pins = serveTarGz(entries);
  auto result = installRuntime(core::Context::background(), a, pins);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(fs::exists(a.dataDir() / "runtime.tar.gz"));
  EXPECT_FALSE(fs::exists(a.dataDir() / "runtime.zip"));
  EXPECT_TRUE(runtimeInstalled(a.dataDir()));
  // symlink_status does not follow links, so this proves that the link became a regular file; the
  // next check shows it has the target's contents.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(a.dataDir() / "runtime" / "libllama.so.0")));
  EXPECT_EQ(readFile(a.dataDir() / "runtime" / "libllama.so.0"), "library");
  EXPECT_FALSE(extractFoldersLeft());
  a.withState([](const State& s) {
    ASSERT_TRUE(s.Devices);
    EXPECT_EQ(s.Devices->size(), 1u);
  });
}

TEST_F(InstallTest, ASecondInstallReusesTheArchiveAndReplacesTheRuntime) {
  auto pins = serve(runtimeIn(""));
  ASSERT_TRUE(installRuntime(core::Context::background(), a, pins).has_value());
  // This file is not in the archive, so it disappears only if the folder is replaced and not
  // merely written over.
  writeFile(a.dataDir() / "runtime" / "left-over", "x");
  files.clearRequests();

  auto again = installRuntime(core::Context::background(), a, pins);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(requestsFor("/runtime.zip"), 0);
  EXPECT_FALSE(fs::exists(a.dataDir() / "runtime" / "left-over"));
  EXPECT_TRUE(runtimeInstalled(a.dataDir()));

  // A damaged archive is fetched again.
  std::string archive = readFile(a.dataDir() / "runtime.zip");
  // XOR with a nonzero value always changes the byte and keeps the size, so only the digest can
  // reveal the damage.
  archive[archive.size() / 2] ^= 0x5a;
  writeFile(a.dataDir() / "runtime.zip", archive);
  ASSERT_TRUE(installRuntime(core::Context::background(), a, pins).has_value());
  EXPECT_EQ(requestsFor("/runtime.zip"), 1);
  EXPECT_NE(readFile(a.dataDir() / "runtime.zip"), archive);
}

TEST_F(InstallTest, OfTwoCandidatesTheLastInTheLexicalWalkWins) {
  // In lexical order "a/zz/" comes before "b/", so the server in "b/" is found last and its folder
  // is installed. Only that folder holds marker-b.
  auto pins = serve({server("a/zz/"), ZipEntry::file("a/zz/fake-llama.json", kOneGPU), server("b/"),
                     ZipEntry::file("b/fake-llama.json", kOneGPU), ZipEntry::file("b/marker-b", "")});
  auto result = installRuntime(core::Context::background(), a, pins);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(fs::exists(a.dataDir() / "runtime" / "marker-b"));
}

TEST_F(InstallTest, AnArchiveWithoutTheServerLeavesTheOldRuntime) {
  ASSERT_TRUE(installRuntime(core::Context::background(), a, serve(runtimeIn(""))).has_value());
  writeFile(a.dataDir() / "runtime" / "marker", "old");
  fs::remove(a.dataDir() / "runtime.zip");

  // Both names only resemble the server's; a name that merely starts with "llama-server" does not
  // count.
  auto pins = serve({ZipEntry::file("bin/llama-cli", "x", 0100755), ZipEntry::file("bin/llama-server.txt", "x")});
  auto result = installRuntime(core::Context::background(), a, pins);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Runtime archive has no llama-server.exe");
  EXPECT_EQ(readFile(a.dataDir() / "runtime" / "marker"), "old");
  EXPECT_TRUE(runtimeInstalled(a.dataDir()));
  EXPECT_FALSE(extractFoldersLeft());
}

TEST_F(InstallTest, AnUnsafeArchiveIsRefusedAndCleanedUp) {
  // The valid server comes first, yet one entry that leaves the extraction folder is enough to
  // refuse the whole archive.
  auto pins = serve({server(""), ZipEntry::file("../escape", "x")});
  auto result = installRuntime(core::Context::background(), a, pins);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Unsafe archive entry");
  EXPECT_FALSE(runtimeInstalled(a.dataDir()));
  EXPECT_FALSE(extractFoldersLeft());
  // Extraction folders lie directly in the data folder, so "extract-…/../escape" would land here.
  EXPECT_FALSE(fs::exists(a.dataDir() / "escape"));
}

TEST_F(InstallTest, WithoutAnEligibleGPUTheInstallEndsInErrorButStaysInstalled) {
  auto pins = serve(runtimeIn("", R"({"devices": []})"));
  // The lambda holds `pins` by reference, which works because runOperation waits for the operation
  // before the test goes on.
  runOperation("Installing", [&](const core::Context& ctx) { return installRuntime(ctx, a, pins); });
  a.withState([](const State& s) {
    EXPECT_EQ(s.Phase, "Error");
    EXPECT_EQ(s.Detail, "No compatible Vulkan GPU detected. Update the driver. CPU fallback is disabled.");
    // The runtime files are in place before the GPUs are listed, so a failed listing does not undo
    // the installation. The device list is set but empty, which differs from not having been
    // listed yet.
    EXPECT_TRUE(s.Installed);
    ASSERT_TRUE(s.Devices);
    EXPECT_TRUE(s.Devices->empty());
  });
}

TEST_F(InstallTest, StoppingDuringTheDownloadEndsStoppedAndKeepsTheOldArchive) {
  // Pieces of 4096 bytes with 20 ms between them leave time to stop: 1 MiB would take 256 pieces,
  // or about 5 seconds.
  auto pins = serve(runtimeIn(""), FileScript().paced(4096, std::chrono::milliseconds(20)));
  // This content does not match the pin, so the download has to start, and its survival shows that
  // an unfinished download replaces nothing.
  writeFile(a.dataDir() / "runtime.zip", "previous archive");
  ASSERT_TRUE(a.begin("Installing", [&](const core::Context& ctx) { return installRuntime(ctx, a, pins); }).has_value());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Only the start of the message is compared because the percentage after it changes. Stopping
  // before this point could end the operation before the transfer had begun.
  while (!a.withState([](const State& s) { return s.Detail.starts_with("Downloading Vulkan detection tools: "); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  a.stop();
  ASSERT_TRUE(a.done()->waitFor(std::chrono::seconds(30)));
  a.withState([](const State& s) {
    EXPECT_EQ(s.Phase, "Stopped");
    // A stop requested by the user ends with the idle text, not with the error of the interrupted
    // download.
    EXPECT_EQ(s.Detail, "Ready when you are.");
    EXPECT_FALSE(s.Installed);
  });
  EXPECT_EQ(readFile(a.dataDir() / "runtime.zip"), "previous archive");
  EXPECT_FALSE(runtimeInstalled(a.dataDir()));
}

TEST_F(InstallTest, PrepareProfileFetchesOnceAndThenOnlyVerifies) {
  const std::string weights(2500000, 'w');
  files.addFile("/tiny.gguf", weights);
  LocalModel tiny{"tessaryn-tiny", "Tiny", "tiny.gguf",
                    {http.origin() + "/tiny.gguf", core::sha256Hex(weights), static_cast<int64_t>(weights.size())}, 1};
  ASSERT_TRUE(prepareModel(core::Context::background(), a, tiny).has_value());
  EXPECT_EQ(readFile(a.dataDir() / "tiny.gguf"), weights);
  a.withState([](const State& s) {
    // The size is shown with one decimal: 2500000 bytes are 0.0025 GB, printed as 0.0.
    EXPECT_EQ(s.Detail, "Downloading Tiny: 100% (0.0 GB). Verified files are reused next time.");
  });
  files.clearRequests();
  ASSERT_TRUE(prepareModel(core::Context::background(), a, tiny).has_value());
  EXPECT_TRUE(files.requests().empty());
  // The second call ends on the verifying message because no download follows to overwrite it.
  a.withState([](const State& s) { EXPECT_EQ(s.Detail, "Verifying Tiny model files…"); });
}

TEST(PercentTest, RoundsDownAndReachesAHundredOnlyWithTheLastByte) {
  const int64_t size = 19762149024;
  EXPECT_EQ(percentOf(0, size), 0);
  // size / 100 - 1 is 197621489, and a hundred times that is 19762148900, just below the size, so
  // the result is still 0. These values exceed 32 bits, so the arithmetic needs 64.
  EXPECT_EQ(percentOf(size / 100 - 1, size), 0);
  EXPECT_EQ(percentOf(size - 1, size), 99);
  EXPECT_EQ(percentOf(size, size), 100);
  EXPECT_EQ(percentOf(1, 3), 33);
}

}  // namespace
}  // namespace provider
