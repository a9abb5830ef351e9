#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace provider {

// The test model's file in the data directory; the smallest model profile names the same file, so the
// profile reuses what installation verified.
inline constexpr const char* kTestModelFile = "qwen2.5-1.5b-q4_k_m.gguf";

// Whether the runtime is installed: its model server exists in the data directory's "runtime" folder.
bool installed(const std::filesystem::path& dir);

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
