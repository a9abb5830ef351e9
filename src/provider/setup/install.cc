/*
 * Installs the runtime and then the test model, reporting each step on the status board. A user's
 * own runtime is only verified; otherwise the pinned archive is fetched, unpacked into a temporary
 * folder, searched for the server program, and the folder holding it becomes "runtime" in the data
 * folder. Both paths mark the state as installed and end in GPU detection. The model follows only
 * when all of that succeeded.
 */
#include "provider/setup/install.h"
#include "provider/status/phases.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "core/defer.h"
#include "core/path_text.h"
#include "platform/files.h"
#include "provider/gpu/detect.h"
#include "provider/setup/download.h"
#include "provider/setup/extract.h"
#include "provider/setup/manifest.h"
#include "provider/setup/temp_files.h"
#include "provider/gpu/tools.h"
#include "provider/setup/user_runtime.h"

namespace provider {

namespace {

// Depth-first in name order, and each match overwrites `found`, so the last one wins: with the
// file in both "a" and "b", the result is "b". Sorting makes this independent of the order in
// which the system lists entries. A folder that cannot be listed in full is skipped, keeping any
// earlier match.
void walk(const std::filesystem::path& folder, const std::string& fileName, std::filesystem::path& found) {
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return core::utf8Of(a.path().filename()) < core::utf8Of(b.path().filename()); });
  for (const auto& entry : entries) {
    std::error_code statError;
    // is_directory follows links, so linked folders are excluded here to keep the walk inside the
    // tree and free of cycles.
    if (entry.is_directory(statError) && !entry.is_symlink(statError)) {
      walk(entry.path(), fileName, found);
    } else if (!statError && entry.path().filename() == core::pathFromUTF8(fileName)) {
      found = folder;
    }
  }
}

}  // namespace

// Integer division rounds down, so 999 of 1000 gives 99 and 100 appears only once everything has
// arrived. A size of 0 gives 100 instead of dividing by zero.
int64_t percentOf(int64_t received, int64_t size) { return size > 0 ? received * 100 / size : 100; }

std::filesystem::path lastFolderHolding(const std::filesystem::path& root, const std::string& fileName) {
  std::filesystem::path found;
  walk(root, fileName, found);
  return found;
}

core::Result<void> installRuntime(const core::Context& ctx, StatusBoard& board) { return installRuntime(ctx, board, manifest()); }

// The local name must keep the format, because extractArchive chooses its reader by the file name.
std::string runtimeArchiveName(std::string_view url) { return isTarGzName(url) ? "runtime.tar.gz" : "runtime.zip"; }

core::Result<void> installRuntime(const core::Context& ctx, StatusBoard& board, const InstallManifest& pins) {
  if (!board.userRuntime().empty()) {
    // The user's own build is checked again (it may have changed since start-up), never downloaded over.
    board.update(kPhaseInstalling, "Verifying your llama.cpp runtime in " + core::utf8Of(board.userRuntime()) + "…");
    if (auto verified = verifyUserRuntime(ctx, board.userRuntime()); !verified) return core::fail(verified.error());
    board.withState([](State& s) { s.Installed = true; });
    return detect(ctx, board);
  }
  const Artifact& runtime = pins.runtime;
  board.update(kPhaseInstalling, "Verifying Windows Vulkan detection tools…");
  const std::filesystem::path archive = board.dataDir() / core::pathFromUTF8(runtimeArchiveName(runtime.url));
  auto fetched = fetchArtifact(ctx, archive, runtime, [&](int64_t received) {
    board.update(kPhaseInstalling, "Downloading Vulkan detection tools: " + std::to_string(percentOf(received, runtime.size)) + "%");
  });
  if (!fetched) return fetched;
  // fileMatches does not watch this context, so a Stop during the check of an archive already on
  // disk is noticed here, before unpacking.
  if (auto err = ctx.err()) return core::fail(*err);

  // Created inside the data folder so that the later move to "runtime" is a rename between
  // neighbours.
  auto temp = createTempDir(board.dataDir(), kExtractTempPrefix);
  if (!temp) return core::fail(temp.error());
  // Runs on every return below; after a successful move it clears whatever remains of the unpacked
  // tree, which may be nothing.
  core::Defer removeTemp([&] {
    std::error_code ignored;
    std::filesystem::remove_all(*temp, ignored);
  });
  if (auto extracted = extractArchive(ctx, archive, *temp); !extracted) return extracted;
  std::filesystem::path folder = lastFolderHolding(*temp, kLlamaServerExe);
  if (folder.empty()) return core::fail("Runtime archive has no llama-server.exe");

  const std::filesystem::path target = board.dataDir() / "runtime";
  std::error_code ec;
  // The old runtime goes only once its replacement is unpacked and found, so earlier failures
  // leave it in place. A target that does not exist is no error.
  std::filesystem::remove_all(target, ec);
  if (ec) return core::fail("remove " + core::utf8Of(target) + ": " + ec.message());
  if (auto renamed = platform::renameFile(folder, target); !renamed) return core::fail(renamed.error());
  board.withState([](State& s) { s.Installed = true; });
  return detect(ctx, board);
}

core::Result<void> install(const core::Context& ctx, StatusBoard& board) { return install(ctx, board, manifest()); }

core::Result<void> install(const core::Context& ctx, StatusBoard& board, const InstallManifest& pins) {
  if (auto runtime = installRuntime(ctx, board, pins); !runtime) return runtime;
  const Artifact& model = pins.model;
  board.update(kPhaseInstalling, "Verifying the optional independent-model test files…");
  return fetchArtifact(ctx, board.dataDir() / kTestModelFile, model, [&](int64_t received) {
    board.update(kPhaseInstalling, "Downloading Qwen 1.5B test model: " + std::to_string(percentOf(received, model.size)) + "%");
  });
}

}  // namespace provider
