#include "support/zip_builder.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

namespace {

uint32_t read32(const std::string& b, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t read16(const std::string& b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
void write32(std::string& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Rewrites the uncompressed size of the entries named in `sizes` in the central directory and in their
// local headers, so that an archive can declare more than it holds.
void patchSizes(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) throw std::runtime_error("zip without end record");
  std::size_t at = read32(bytes, eocd + 16);
  uint16_t count = read16(bytes, eocd + 10);
  for (uint16_t i = 0; i < count; ++i) {
    if (read32(bytes, at) != 0x02014b50) throw std::runtime_error("bad central directory");
    uint16_t nameLen = read16(bytes, at + 28), extraLen = read16(bytes, at + 30), commentLen = read16(bytes, at + 32);
    std::string name = bytes.substr(at + 46, nameLen);
    uint32_t local = read32(bytes, at + 42);
    for (const auto& e : entries) {
      if (e.name == name && e.declaredSize) {
        write32(bytes, at + 24, *e.declaredSize);
        write32(bytes, local + 22, *e.declaredSize);
      }
    }
    at += 46 + nameLen + extraLen + commentLen;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(reinterpret_cast<const char*>(path.u8string().c_str()), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  bool patch = false;
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.directory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The entries outlive zip_close, so libzip reads the content where it is. (Handing libzip a copy
      // to free leaks it for an empty entry: libzip keeps no pointer to zero bytes and never frees it.)
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      if (index < 0) zip_source_free(src);
      // Stored unless asked otherwise; a patched size changes only the size fields either way, so the
      // data stays where it was written.
      else zip_set_file_compression(za, static_cast<zip_uint64_t>(index), e.deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (index < 0) {
      std::string why = zip_strerror(za);
      zip_discard(za);
      throw std::runtime_error("cannot add " + e.name + ": " + why);
    }
    if (e.unixMode) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, *e.unixMode << 16);
    }
    patch = patch || e.declaredSize.has_value();
  }
  if (zip_close(za) != 0) {
    std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close failed: " + why);
  }
  if (patch) patchSizes(path, entries);
}

}  // namespace testsupport
