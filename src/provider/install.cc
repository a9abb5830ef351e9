/*
 * Puts the runtime and the model files into the data directory and reports progress through
 * update. installRuntime either verifies the user's own build or fetches the pinned archive,
 * unpacks it into a temporary folder and moves the folder holding the model server to "runtime",
 * where installed() looks for it; both ways end in detect. install adds the test model after that,
 * and prepareProfile fetches the model file of one profile. The overloads without pins use those
 * of manifest().
 */
#include "provider/install.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "provider/app.h"
#include "provider/download.h"
#include "provider/extract.h"
#include "provider/manifest.h"
#include "provider/profiles.h"
#include "provider/temp_files.h"
#include "provider/tools.h"
#include "provider/user_runtime.h"

namespace provider {

namespace {

// Removes a folder and everything in it when the scope ends, however it ends.
class folderRemover {
 public:
  explicit folderRemover(std::filesystem::path path) : path_(std::move(path)) {}
  // The error_code overload reports a failed removal instead of throwing, which would end the
  // process if it left a destructor.
  ~folderRemover() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  folderRemover(const folderRemover&) = delete;
  folderRemover& operator=(const folderRemover&) = delete;

 private:
  std::filesystem::path path_;
};

// Overwrites `found` at each match, so the last one visited wins: with the file in both "a" and
// "b", the result is "b". Recursion happens at the subfolder's place in the order, not after the
// files.
void walk(const std::filesystem::path& folder, const std::string& fileName, std::filesystem::path& found) {
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // A folder whose listing breaks off is skipped whole, so a partial list never decides the
  // result.
  if (ec) return;
  // The order of a directory iterator is unspecified; sorting makes the same tree give the same
  // folder each time.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    std::error_code statError;
    // is_directory follows links, so the second test is what keeps the walk out of linked folders
    // and of any loop they form.
    if (entry.is_directory(statError) && !entry.is_symlink(statError)) {
      walk(entry.path(), fileName, found);
    } else if (!statError && entry.path().filename() == fileName) {
      found = folder;
    }
  }
}

}  // namespace

bool installed(const std::filesystem::path& dir) {
  return platform::statPath(dir / "runtime" / kLlamaServerExe).has_value();
}

// Integer division rounds down: 999 of 1000 bytes give 99. A size of zero or less gives 100 and
// avoids dividing by zero.
int64_t percentOf(int64_t received, int64_t size) { return size > 0 ? received * 100 / size : 100; }

std::filesystem::path lastFolderHolding(const std::filesystem::path& root, const std::string& fileName) {
  std::filesystem::path found;
  walk(root, fileName, found);
  return found;
}

core::Result<void> app::installRuntime(const core::Context& ctx) { return installRuntime(ctx, manifest()); }

std::string runtimeArchiveName(std::string_view url) { return isTarGzName(url) ? "runtime.tar.gz" : "runtime.zip"; }

core::Result<void> app::installRuntime(const core::Context& ctx, const installManifest& pins) {
  if (!userRuntime().empty()) {
    // The user's own build is checked again (it may have changed since start-up), never downloaded over.
    update("Installing", "Verifying your llama.cpp runtime in " + userRuntime().string() + "…");
    if (auto verified = verifyUserRuntime(ctx, userRuntime()); !verified) return core::fail(verified.error());
    withState([](state& s) { s.Installed = true; });
    return detect(ctx);
  }
  const artifact& runtime = pins.runtime;
  update("Installing", "Verifying Windows Vulkan detection tools…");
  const std::filesystem::path archive = dir() / runtimeArchiveName(runtime.url);
  auto fetched = fetchArtifact(ctx, archive, runtime, [&](int64_t received) {
    update("Installing", "Downloading Vulkan detection tools: " + std::to_string(percentOf(received, runtime.size)) + "%");
  });
  if (!fetched) return fetched;
  // Stops a cancelled installation before the unpacking and before the present runtime is touched.
  if (auto err = ctx.err()) return core::fail(*err);

  auto temp = createTempDir(dir(), "extract-");
  // The temporary folder lies in the data directory, beside the target, because the rename below
  // cannot move a folder to another file system.
  if (!temp) return core::fail(temp.error());
  // Covers each return from here on. After a successful rename it removes whatever else the
  // archive held.
  folderRemover cleanup(*temp);
  if (auto extracted = extractArchive(archive, *temp); !extracted) return extracted;
  std::filesystem::path folder = lastFolderHolding(*temp, kLlamaServerExe);
  if (folder.empty()) return core::fail("Runtime archive has no llama-server.exe");

  const std::filesystem::path target = dir() / "runtime";
  std::error_code ec;
  // A rename cannot replace a folder that still has files in it, so the former runtime has to go
  // first. It goes only once the new one is unpacked and its server found.
  std::filesystem::remove_all(target, ec);
  if (ec) return core::fail("remove " + target.string() + ": " + ec.message());
  if (std::rename(folder.c_str(), target.c_str()) != 0) return core::fail(fileError("rename", folder, errno));
  withState([](state& s) { s.Installed = true; });
  return detect(ctx);
}

core::Result<void> app::install(const core::Context& ctx) { return install(ctx, manifest()); }

core::Result<void> app::install(const core::Context& ctx, const installManifest& pins) {
  // The runtime comes first: when it or the detection after it fails, no model download is
  // started.
  if (auto runtime = installRuntime(ctx, pins); !runtime) return runtime;
  const artifact& model = pins.model;
  update("Installing", "Verifying the optional independent-model test files…");
  return fetchArtifact(ctx, dir() / kTestModelFile, model, [&](int64_t received) {
    update("Installing", "Downloading Qwen 1.5B test model: " + std::to_string(percentOf(received, model.size)) + "%");
  });
}

core::Result<void> app::prepareProfile(const core::Context& ctx, const localProfile& profile) {
  update("Installing", "Verifying " + profile.Name + " model files…");
  const artifact& pin = profile.Artifact;
  char gigabytes[32];
  // Decimal gigabytes with one digit: 1120000000 bytes show as "1.1".
  std::snprintf(gigabytes, sizeof gigabytes, "%.1f", static_cast<double>(pin.size) / 1e9);
  return fetchArtifact(ctx, dir() / profile.File, pin, [&](int64_t received) {
    update("Installing", "Downloading " + profile.Name + ": " + std::to_string(percentOf(received, pin.size)) + "% (" +
                             gigabytes + " GB). Verified files are reused next time.");
  });
}

}  // namespace provider
