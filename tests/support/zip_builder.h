#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// One entry of a test archive.
struct ZipEntry {
  std::string name;  // stored exactly as given
  std::string content;
  bool directory = false;
  // The Unix mode stored in the external attributes (file type bits included); none: libzip's default.
  std::optional<uint32_t> unixMode;
  // The uncompressed size written into the headers instead of the true one (the data stays as is).
  std::optional<uint32_t> declaredSize;
  // Deflated instead of stored, as release archives are (a few bytes can then yield megabytes).
  bool deflated = false;

  static ZipEntry file(std::string name, std::string content, std::optional<uint32_t> unixMode = std::nullopt) {
    ZipEntry e;
    e.name = std::move(name);
    e.content = std::move(content);
    e.unixMode = unixMode;
    return e;
  }
  static ZipEntry folder(std::string name) {
    ZipEntry e;
    e.name = std::move(name);
    e.directory = true;
    return e;
  }
  static ZipEntry symlink(std::string name, std::string target) { return file(std::move(name), std::move(target), 0120777); }
  // An entry whose headers declare `size` bytes while it holds `content`.
  static ZipEntry declaring(std::string name, std::string content, uint32_t size) {
    ZipEntry e = file(std::move(name), std::move(content));
    e.declaredSize = size;
    return e;
  }
};

// Writes a ZIP archive with libzip, entries in the given order (which is the central directory's).
// Throws on failure.
void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace testsupport
