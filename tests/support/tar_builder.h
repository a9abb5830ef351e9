#pragma once

// Writes gzip-compressed tar archives for tests, from the same entries the ZIP builder takes (so one
// table of cases serves both formats) plus what only tar has: hard links, devices, pax records and GNU
// long names. Headers are ustar ("ustar\0" "00") unless `gnu` is set. Throws on failure.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/zip_builder.h"

namespace testsupport {

struct TarEntry {
  std::string name;
  std::string content;
  char type = '0';  // '0' file, '5' folder, '1' hard link, '2' symbolic link, '3' device, ...
  uint32_t mode = 0644;
  std::string linkTarget;
  std::optional<uint64_t> declaredSize;  // the header's size instead of the content's
  std::optional<std::string> paxPath;    // a pax record "path" before the entry
  std::size_t paxHeaders = 1;            // how many pax headers carry that record, one after the other
  bool gnuLongName = false;              // the name goes into a GNU 'L' record before the entry
  bool badChecksum = false;

  TarEntry() = default;
  // The tar form of a ZIP test entry: folders, files (with the mode of `unixMode`), symbolic links.
  TarEntry(const ZipEntry& z);  // NOLINT(google-explicit-constructor): tables list both kinds alike
};

// The tar archive's bytes, end blocks included, uncompressed.
std::string tarBytes(const std::vector<TarEntry>& entries, bool gnu = false);
// `data` as one gzip member.
std::string gzipBytes(const std::string& data);
// The archive's bytes, gzip-compressed; `cut` drops that many bytes from the end of the compressed data.
std::string tarGzBytes(const std::vector<TarEntry>& entries, bool gnu = false, std::size_t cut = 0);
void writeTarGz(const std::filesystem::path& path, const std::vector<TarEntry>& entries, bool gnu = false);

}  // namespace testsupport
