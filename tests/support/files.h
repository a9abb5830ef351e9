#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// The whole content of a file (empty when it cannot be read).
std::string readFile(const std::filesystem::path& path);
// Replaces a file's content.
void writeFile(const std::filesystem::path& path, std::string_view content);
// `n` bytes that differ from position to position, the same for the same seed.
std::string patternBytes(std::size_t n, unsigned seed = 7);
// Writes `size` such bytes to `path` a megabyte at a time, so that files of any size cost no memory, and
// returns their SHA-256 as 64 lowercase hexadecimal digits.
std::string writePatternFile(const std::filesystem::path& path, int64_t size, unsigned seed = 7);

}  // namespace testsupport
