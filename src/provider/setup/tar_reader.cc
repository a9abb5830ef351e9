#include "provider/setup/tar_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace provider {

namespace {

constexpr std::size_t kBlock = 512;

// Header field offsets and lengths (POSIX ustar).
struct field {
  std::size_t at, len;
};
// kMagic spans the magic and the two version bytes after it, so next() can tell the POSIX and GNU
// forms apart with one comparison.
constexpr field kName{0, 100}, kMode{100, 8}, kSize{124, 12}, kChecksum{148, 8}, kType{156, 1}, kLinkName{157, 100}, kMagic{257, 8},
    kPrefix{345, 155};

std::string_view view(const std::array<char, kBlock>& b, field f) { return {b.data() + f.at, f.len}; }

// A NUL-terminated text field.
std::string text(const std::array<char, kBlock>& b, field f) {
  // A name that fills its field has no NUL; find then gives npos and substr keeps the whole field.
  std::string_view v = view(b, f);
  return std::string(v.substr(0, v.find('\0')));
}

// An octal number: optional leading blanks, digits, then NUL or blanks to the end. GNU tar writes sizes
// of 8 GiB and more in base 256 (first byte with its high bit set); those are read too.
std::optional<uint64_t> number(const std::array<char, kBlock>& b, field f) {
  std::string_view v = view(b, f);
  if (!v.empty() && (static_cast<unsigned char>(v[0]) & 0x80) != 0) {
    if ((static_cast<unsigned char>(v[0]) & 0x40) != 0) return std::nullopt;  // negative
    uint64_t n = static_cast<unsigned char>(v[0]) & 0x3f;
    for (std::size_t i = 1; i < v.size(); ++i) {
      // The next shift would push set bits out of the top, so the value cannot fit in 64 bits. A
      // size of 8 GiB, ending in the bytes 02 00 00 00 00, passes and gives 2^33.
      if (n > (UINT64_MAX >> 8)) return std::nullopt;
      n = n << 8 | static_cast<unsigned char>(v[i]);
    }
    return n;
  }
  std::size_t i = 0;
  while (i < v.size() && v[i] == ' ') ++i;
  uint64_t n = 0;
  bool digits = false;
  // Each octal digit adds three bits: "00000001750" gives 512 + 448 + 40 = 1000.
  for (; i < v.size() && v[i] >= '0' && v[i] <= '7'; ++i) {
    if (n > (UINT64_MAX >> 3)) return std::nullopt;
    n = n << 3 | static_cast<uint64_t>(v[i] - '0');
    digits = true;
  }
  // Only padding may follow the digits, so "12 3" is refused instead of being read as 12.
  for (; i < v.size(); ++i) {
    if (v[i] != ' ' && v[i] != '\0') return std::nullopt;
  }
  // A blank field is an error, not zero.
  if (!digits) return std::nullopt;
  return n;
}

bool zeroBlock(const std::array<char, kBlock>& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

// The header's checksum: the sum of its bytes with the checksum field counted as blanks. Old tar
// programs summed signed chars, so both sums are accepted.
bool checksumMatches(const std::array<char, kBlock>& b) {
  auto stored = number(b, kChecksum);
  if (!stored) return false;
  uint64_t unsignedSum = 0;
  int64_t signedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    bool inField = i >= kChecksum.at && i < kChecksum.at + kChecksum.len;
    // The writer summed the header before the checksum was known, with blanks in its place, so the
    // same substitution is needed here.
    char c = inField ? ' ' : b[i];
    unsignedSum += static_cast<unsigned char>(c);
    // The two sums differ only for bytes of 0x80 and above: 0xC3 adds 195 to one and -61 to the
    // other.
    signedSum += static_cast<signed char>(c);
  }
  return *stored == unsignedSum || static_cast<int64_t>(*stored) == signedSum;
}

// For 1000 bytes, 1000 % 512 = 488, leaving 24 bytes of padding. The outer remainder turns 512
// into 0 when the size is already a multiple of the block.
uint64_t paddingOf(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

}  // namespace

TarReader::TarReader(core::Context ctx, ByteSource source, std::string what)
    : ctx_(std::move(ctx)), source_(std::move(source)), what_(std::move(what)) {}

core::Error TarReader::damaged(const std::string& why) const { return core::Error(what_ + ": " + why); }

// Every read of the stream passes here, so that no header, record or padding outlasts the context.
core::Result<std::size_t> TarReader::readSome(char* buffer, std::size_t n) {
  if (auto err = ctx_.err()) return core::fail(*err);
  return source_(buffer, n);
}

core::Result<void> TarReader::readExactly(char* buffer, std::size_t n) {
  while (n > 0) {
    auto got = readSome(buffer, n);
    if (!got) return core::fail(got.error());
    if (*got == 0) return core::fail(damaged("unexpected end of the tar archive"));
    buffer += *got;
    n -= *got;
  }
  return {};
}

core::Result<void> TarReader::skip(uint64_t n) {
  std::array<char, 65536> sink;
  while (n > 0) {
    // The minimum is taken in 64 bits before narrowing, so a large skip is not cut short where
    // size_t is smaller.
    std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(n, sink.size()));
    if (auto r = readExactly(sink.data(), step); !r) return r;
    n -= step;
  }
  return {};
}

// `size` is the record's; the records before one entry and those of the archive are bounded together.
core::Result<std::string> TarReader::readMetadata(uint64_t size, uint64_t& entryMetadata) {
  if (size > kTarMetadataLimit - entryMetadata || size > kTarArchiveMetadataLimit - metadata_) {
    return core::fail(damaged("extended header too large"));
  }
  entryMetadata += size;
  metadata_ += size;
  // Grown as the bytes arrive, so that a header announcing a megabyte in a stream that stops short costs
  // what the stream holds, not what the header claims.
  constexpr std::size_t kStep = 65536;
  std::string data;
  while (data.size() < size) {
    std::size_t at = data.size();
    data.resize(at + static_cast<std::size_t>(std::min<uint64_t>(kStep, size - at)));
    if (auto r = readExactly(data.data() + at, data.size() - at); !r) return core::fail(r.error());
  }
  if (auto r = skip(paddingOf(size)); !r) return core::fail(r.error());
  return data;
}

// Records "<length> <key>=<value>\n", the length counting the whole record.
core::Result<void> TarReader::applyPax(const std::string& records, std::optional<std::string>& path,
                                       std::optional<std::string>& linkPath, std::optional<uint64_t>& size) {
  // In "17 path=bin/tool\n" the length 17 covers two digits, the blank, 13 bytes of text and the
  // newline. The blank is at 2, so the record is the 13 bytes from 3. Keys other than the three
  // below are ignored, and a repeated key takes its last value.
  std::size_t at = 0;
  while (at < records.size()) {
    std::size_t space = records.find(' ', at);
    if (space == std::string::npos || space == at || space - at > 20) return core::fail(damaged("bad extended header"));
    uint64_t length = 0;
    for (std::size_t i = at; i < space; ++i) {
      if (records[i] < '0' || records[i] > '9') return core::fail(damaged("bad extended header"));
      length = length * 10 + static_cast<uint64_t>(records[i] - '0');
    }
    // The first test guarantees a record longer than its own digits and blank, so the subtraction
    // below cannot wrap and `at` moves forward. The second must precede the newline test, which
    // indexes with the length.
    if (length <= space - at + 1 || length > records.size() - at || records[at + length - 1] != '\n') {
      return core::fail(damaged("bad extended header"));
    }
    std::string_view record(records.data() + space + 1, at + length - 1 - (space + 1));
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return core::fail(damaged("bad extended header"));
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "linkpath") {
      linkPath = std::string(value);
    } else if (key == "size") {
      uint64_t n = 0;
      // Nineteen decimal digits always fit in 64 bits, so the loop needs no overflow check.
      if (value.empty() || value.size() > 19) return core::fail(damaged("bad extended header"));
      for (char c : value) {
        if (c < '0' || c > '9') return core::fail(damaged("bad extended header"));
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      size = n;
    }
    at += length;
  }
  return {};
}

core::Result<std::optional<TarEntry>> TarReader::next() {
  if (auto r = skip(remaining_ + padding_); !r) return core::fail(r.error());
  remaining_ = padding_ = 0;
  std::optional<std::string> longName, longLink;
  std::optional<uint64_t> paxSize;
  uint64_t entryMetadata = 0;
  for (;;) {
    std::array<char, kBlock> h;
    if (auto r = readExactly(h.data(), h.size()); !r) return core::fail(r.error());
    if (zeroBlock(h)) return std::optional<TarEntry>();
    if (!checksumMatches(h)) return core::fail(damaged("not a tar archive (bad header checksum)"));
    std::string_view magic = view(h, kMagic);
    bool posix = magic == std::string_view("ustar\0" "00", 8);
    bool gnu = magic == std::string_view("ustar  \0", 8);
    if (!posix && !gnu) return core::fail(damaged("not a ustar or pax tar archive"));
    auto size = number(h, kSize);
    auto mode = number(h, kMode);
    if (!size || !mode) return core::fail(damaged("bad number in a tar header"));
    const char type = h[kType.at];

    if (type == 'x' || type == 'L') {
      auto data = readMetadata(*size, entryMetadata);
      if (!data) return core::fail(data.error());
      if (type == 'L') {
        longName = data->substr(0, data->find('\0'));
      } else if (auto applied = applyPax(*data, longName, longLink, paxSize); !applied) {
        return core::fail(applied.error());
      }
      continue;
    }
    if (type == 'K') {
      auto data = readMetadata(*size, entryMetadata);
      if (!data) return core::fail(data.error());
      longLink = data->substr(0, data->find('\0'));
      continue;
    }
    if (type == 'g') {
      // Archive-wide defaults (times, owners) change nothing that is extracted.
      if (auto data = readMetadata(*size, entryMetadata); !data) return core::fail(data.error());
      continue;
    }

    TarEntry e;
    e.mode = static_cast<uint32_t>(*mode & 07777);
    if (longName) {
      e.name = *longName;
    } else {
      std::string prefix = posix ? text(h, kPrefix) : std::string();
      e.name = prefix.empty() ? text(h, kName) : prefix + "/" + text(h, kName);
    }
    e.size = paxSize.value_or(*size);
    e.linkTarget = longLink ? *longLink : text(h, kLinkName);
    switch (type) {
      case '0': case '\0': case '7': e.type = TarEntry::kind::file; break;
      case '5': e.type = TarEntry::kind::directory; break;
      case '1': e.type = TarEntry::kind::hardlink; break;
      case '2': e.type = TarEntry::kind::symlink; break;
      default: e.type = TarEntry::kind::other; break;
    }
    if (e.type == TarEntry::kind::file && !e.name.empty() && e.name.back() == '/') e.type = TarEntry::kind::directory;
    // Hard links carry no data whatever the size field says; every other entry is followed by its size.
    bool link = e.type == TarEntry::kind::symlink || e.type == TarEntry::kind::hardlink;
    remaining_ = link ? 0 : e.size;
    padding_ = paddingOf(remaining_);
    return std::optional<TarEntry>(std::move(e));
  }
}

core::Result<std::size_t> TarReader::read(char* buffer, std::size_t n) {
  std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n, remaining_));
  if (want == 0) return std::size_t{0};
  auto got = readSome(buffer, want);
  if (!got) return core::fail(got.error());
  if (*got == 0) return core::fail(damaged("unexpected end of the tar archive"));
  remaining_ -= *got;
  return *got;
}

core::Result<void> TarReader::finish() {
  std::array<char, 65536> sink;
  uint64_t trailing = 0;
  for (;;) {
    // One byte past the bound is asked for, so that a stream ending exactly at it still passes.
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(sink.size(), kTarTrailingLimit + 1 - trailing));
    auto got = readSome(sink.data(), want);
    if (!got) return core::fail(got.error());
    if (*got == 0) return {};
    trailing += *got;
    if (trailing > kTarTrailingLimit) return core::fail(damaged("too much data after the end of the tar archive"));
  }
}

}  // namespace provider
