/*
 * Builds tar archives in memory as byte strings, then compresses them and writes them to disk.
 * Each entry becomes any extra name records it asks for, a 512-byte header and its content padded
 * to whole blocks. The layers stack: writeTarGz takes its bytes from tarGzBytes, which compresses
 * what tarBytes returns. No state outlives a call.
 */
#include "support/tar_builder.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr std::size_t kBlock = 512;
// The file-type bits of a POSIX mode and the type of a symbolic link: a ZIP entry's external attributes
// carry them on every system, so they are spelt out here rather than taken from a system header.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kSymlinkType = 0120000;

// Cuts a value longer than its field; a shorter one leaves the header's zeros behind it.
void put(std::string& h, std::size_t at, std::size_t len, const std::string& value) {
  std::memcpy(h.data() + at, value.data(), std::min(len, value.size()));
}

// Writes len - 1 zero-padded digits and leaves the field's last byte NUL: 0644 in 8 bytes gives
// "0000644".
void octal(std::string& h, std::size_t at, std::size_t len, uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(value));
  put(h, at, len, buf);
}

std::string header(const std::string& name, char type, uint32_t mode, uint64_t size, const std::string& link, bool gnu,
                   bool badChecksum) {
  std::string h(kBlock, '\0');
  put(h, 0, 100, name);
  octal(h, 100, 8, mode);
  octal(h, 108, 8, 1000);
  octal(h, 116, 8, 1000);
  octal(h, 124, 12, size);
  octal(h, 136, 12, 1700000000);
  h[156] = type;
  put(h, 157, 100, link);
  // The explicit length keeps the NULs inside the literals, and the split literal stops "\0" from
  // taking the zeros after it into one octal escape.
  put(h, 257, 8, gnu ? std::string("ustar  \0", 8) : std::string("ustar\0" "00", 8));
  // The sum counts its own field as eight spaces, so this must follow every other field and
  // precede the loop.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  if (badChecksum) sum += 1;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  std::memcpy(h.data() + 148, buf, 7);
  return h;
}

void padded(std::string& out, const std::string& data) {
  out += data;
  // The outer modulo adds nothing when the data already fills its blocks: 513 bytes get 511 more,
  // 512 or 0 get none.
  out.append((kBlock - data.size() % kBlock) % kBlock, '\0');
}

std::string paxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it grows until it fits: a 98-byte body tries 99 and 100,
  // then settles at 101.
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

}  // namespace

std::string gzipBytes(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Ends the stream before the check, so a failure frees zlib's state too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

TarEntry::TarEntry(const ZipEntry& z) : name(z.name), content(z.content) {
  if (z.directory) {
    type = '5';
    mode = 0755;
  } else if (z.unixMode && (*z.unixMode & kTypeMask) == kSymlinkType) {
    // Tar keeps the target in the header, so the content is emptied and the size becomes 0.
    type = '2';
    linkTarget = z.content;
    content.clear();
  } else if (z.unixMode) {
    mode = *z.unixMode & 07777;
  }
  if (z.declaredSize) declaredSize = *z.declaredSize;
}

std::string tarBytes(const std::vector<TarEntry>& entries, bool gnu) {
  std::string tar;
  for (const auto& e : entries) {
    std::string name = e.name;
    if (e.paxPath) {
      std::string records = paxRecord("path", *e.paxPath);
      for (std::size_t i = 0; i < e.paxHeaders; ++i) {
        tar += header("PaxHeaders/x", 'x', 0644, records.size(), "", false, false);
        padded(tar, records);
      }
    }
    if (e.gnuLongName) {
      tar += header("././@LongLink", 'L', 0644, e.name.size() + 1, "", true, false);
      padded(tar, e.name + std::string(1, '\0'));
      name = e.name.substr(0, 99);
    }
    // A declared size changes only this field; the data below keeps its real length.
    tar += header(name, e.type, e.mode, e.declaredSize.value_or(e.content.size()), e.linkTarget, gnu || e.gnuLongName,
                  e.badChecksum);
    padded(tar, e.content);
  }
  tar.append(2 * kBlock, '\0');
  return tar;
}

std::string tarGzBytes(const std::vector<TarEntry>& entries, bool gnu, std::size_t cut) {
  std::string compressed = gzipBytes(tarBytes(entries, gnu));
  // A cut beyond the end leaves an empty string.
  compressed.resize(compressed.size() - std::min(cut, compressed.size()));
  return compressed;
}

void writeTarGz(const std::filesystem::path& path, const std::vector<TarEntry>& entries, bool gnu) {
  std::string bytes = tarGzBytes(entries, gnu);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testsupport
