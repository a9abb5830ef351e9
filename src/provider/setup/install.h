#pragma once

// Installation: the pinned llama.cpp runtime (downloaded, verified, extracted into the data directory's
// "runtime" folder, or the user's own folder checked again) followed by GPU detection, and the test model.
// Progress shows as the "Installing" phase. Errors: the download's, the archive's and detection's, as
// sentences for the user; the context's error on Stop. A failed install leaves no partial runtime folder.
// Runs on the operation's thread; distinct data directories may install at the same time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "provider/setup/manifest.h"
#include "provider/status/status_board.h"

namespace provider {

// The test model's file in the data directory; the smallest model profile names the same file, so the
// profile reuses what installation verified.
inline constexpr const char* kTestModelFile = "qwen2.5-1.5b-q4_k_m.gguf";

// The temporary folder an installation extracts the runtime archive into: "extract-<digits>" in the data
// directory.
inline constexpr const char* kExtractTempPrefix = "extract-";

// Installs the runtime pinned in `pins` (the embedded manifest's by default), then detects the GPUs.
core::Result<void> installRuntime(const core::Context& ctx, StatusBoard& board);
core::Result<void> installRuntime(const core::Context& ctx, StatusBoard& board, const InstallManifest& pins);

// The runtime, then the test model.
core::Result<void> install(const core::Context& ctx, StatusBoard& board);
core::Result<void> install(const core::Context& ctx, StatusBoard& board, const InstallManifest& pins);

// The name in the data directory of the runtime archive downloaded from `url`: "runtime.tar.gz" for a
// gzip-compressed tar archive (the Linux builds), else "runtime.zip".
std::string runtimeArchiveName(std::string_view url);

// Whole percent of `size` that `received` bytes make, rounded down: 100 only with the last byte.
int64_t percentOf(int64_t received, int64_t size);

// The folder, under `root`, of the last file named `fileName` in a depth-first walk with the names of
// each folder in lexical order; empty when there is none. Links are not followed and folders that
// cannot be read are skipped.
std::filesystem::path lastFolderHolding(const std::filesystem::path& root, const std::string& fileName);

}  // namespace provider
