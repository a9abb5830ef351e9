#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// What the file system the tests run on can show. Windows keeps no POSIX mode bits (a file's permissions
// there reflect only its read-only attribute); MinGW's C++ library cannot create symbolic links; and a
// file another handle has open can be neither replaced by a rename there nor removed from its folder
// before that handle closes. Tests check those behaviours only where the system has them; the Windows
// layer's own tests cover what stands in their place there.
#ifdef _WIN32
inline constexpr bool kFileModes = false;
inline constexpr bool kSymbolicLinks = false;
inline constexpr bool kReplaceOpenFiles = false;
#else
inline constexpr bool kFileModes = true;
inline constexpr bool kSymbolicLinks = true;
inline constexpr bool kReplaceOpenFiles = true;
#endif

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
