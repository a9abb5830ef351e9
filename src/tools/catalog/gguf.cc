/*
 * Reads the header of a GGUF file and works out where each tensor's bytes lie, without loading
 * tensor data. readGgufLayout goes strictly forward through the fixed fields, the metadata and the
 * tensor descriptions, using a buffered reader that seeks over long values. Only the alignment is
 * kept from the metadata. Tensor offsets are stored relative to a data section whose start is
 * known only after the last description, so they are made absolute in a final pass. Counts and
 * lengths from the file are compared with the bytes left before they are used to allocate or skip.
 */
#include "tools/catalog/gguf.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/path_text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/system_error.h"

namespace catalogtool {

namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" read as a little-endian number
constexpr std::size_t kBuffer = 1 << 20;
constexpr uint32_t kDefaultAlignment = 32;
constexpr uint64_t kMaxNameLength = 65535;
constexpr uint32_t kMaxDims = 4;
constexpr uint64_t kMaxTensors = 1 << 20;

// Metadata value types.
enum : uint32_t {
  // The numbers are those stored in the file, so the order matters: kBool is 7, kString 8, kArray
  // 9 and kF64 12.
  kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64,
};

// Returns 0 for strings, arrays and unknown types, which callers use as the sign that the size is
// not fixed.
uint64_t fixedSize(uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

// Block size in elements and bytes per block of the ggml tensor types a GGUF file may hold.
struct typeTraits {
  uint32_t block;
  uint32_t bytes;
};

// The type number is the index into the table, so removed types keep a row; their block size of 0
// makes them fail like numbers past the end. `t` is set only on success.
bool traitsOf(uint32_t type, typeTraits& t) {
  static constexpr std::array<typeTraits, 40> table = {{
      {1, 4},      // 0 F32
      {1, 2},      // 1 F16
      {32, 18},    // 2 Q4_0
      {32, 20},    // 3 Q4_1
      {0, 0},      // 4 (removed)
      {0, 0},      // 5 (removed)
      {32, 22},    // 6 Q5_0
      {32, 24},    // 7 Q5_1
      {32, 34},    // 8 Q8_0
      {32, 36},    // 9 Q8_1
      {256, 84},   // 10 Q2_K
      {256, 110},  // 11 Q3_K
      {256, 144},  // 12 Q4_K
      {256, 176},  // 13 Q5_K
      {256, 210},  // 14 Q6_K
      {256, 292},  // 15 Q8_K
      {256, 66},   // 16 IQ2_XXS
      {256, 74},   // 17 IQ2_XS
      {256, 98},   // 18 IQ3_XXS
      {256, 50},   // 19 IQ1_S
      {32, 18},    // 20 IQ4_NL
      {256, 110},  // 21 IQ3_S
      {256, 82},   // 22 IQ2_S
      {256, 136},  // 23 IQ4_XS
      {1, 1},      // 24 I8
      {1, 2},      // 25 I16
      {1, 4},      // 26 I32
      {1, 8},      // 27 I64
      {1, 8},      // 28 F64
      {256, 56},   // 29 IQ1_M
      {1, 2},      // 30 BF16
      {0, 0},      // 31 (removed)
      {0, 0},      // 32 (removed)
      {0, 0},      // 33 (removed)
      {256, 54},   // 34 TQ1_0
      {256, 66},   // 35 TQ2_0
      {0, 0},      // 36 (removed)
      {0, 0},      // 37 (removed)
      {0, 0},      // 38 (removed)
      {32, 17},    // 39 MXFP4
  }};
  if (type >= table.size() || table[type].block == 0) return false;
  t = table[type];
  return true;
}

// Sequential reading through one buffer, with skips that seek instead of reading.
class reader {
 public:
  reader(platform::UniqueFd fd, std::filesystem::path path, uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size), buf_(new char[kBuffer]) {}

  uint64_t position() const { return pos_; }
  // Cannot wrap below zero, because read and skip refuse to move pos_ past size_.
  uint64_t remaining() const { return size_ - pos_; }

  core::Error bad(const std::string& why) const { return core::Error(core::utf8Of(path_) + ": " + why); }

  // Copies from the buffer and refills it whenever it runs dry, so a value may straddle two fills.
  core::Result<void> read(void* out, std::size_t n) {
    if (n > remaining()) return core::fail(bad("the file ends inside its header"));
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      if (have_ == used_) {
        if (auto filled = fill(); !filled) return filled;
      }
      std::size_t step = std::min(n, have_ - used_);
      std::memcpy(dst, buf_.get() + used_, step);
      used_ += step;
      pos_ += step;
      dst += step;
      n -= step;
    }
    return {};
  }

  // With pos_ at 100 and 50 bytes buffered, a skip of 30 only moves used_, while a skip of 80
  // seeks to 180.
  core::Result<void> skip(uint64_t n) {
    if (n > remaining()) return core::fail(bad("the file ends inside its header"));
    uint64_t buffered = have_ - used_;
    if (n <= buffered) {
      used_ += static_cast<std::size_t>(n);
    } else {
      // The target is absolute, since the descriptor already stands behind the buffered bytes and
      // a relative seek would overshoot.
      if (auto moved = platform::seekFile(fd_.get(), static_cast<int64_t>(pos_ + n)); !moved) {
        return core::fail(core::utf8Of(path_) + ": " + moved.error().message());
      }
      // The buffer belongs to the old place in the file; emptying it makes the next read fill it
      // anew.
      have_ = used_ = 0;
    }
    pos_ += n;
    return {};
  }

  template <class T>
  core::Result<T> value() {
    // The bytes are copied without swapping, so the host must be little-endian like the numbers in
    // the file.
    T v{};
    if (auto r = read(&v, sizeof v); !r) return core::fail(r.error());
    return v;
  }

  // A GGUF string: a 64-bit length, then its bytes. Only lengths up to `limit` are read into memory.
  core::Result<std::string> string(uint64_t limit) {
    auto len = value<uint64_t>();
    if (!len) return core::fail(len.error());
    // Both checks come before the allocation, so a false length cannot ask for a huge string.
    if (*len > remaining()) return core::fail(bad("a string runs past the end of the file"));
    if (*len > limit) return core::fail(bad("a name of " + std::to_string(*len) + " bytes is too long"));
    std::string s(static_cast<std::size_t>(*len), '\0');
    if (auto r = read(s.data(), s.size()); !r) return core::fail(r.error());
    return s;
  }

  core::Result<void> skipString() {
    auto len = value<uint64_t>();
    if (!len) return core::fail(len.error());
    // No name limit applies, as nothing is stored; skip itself checks the length against the end
    // of the file.
    return skip(*len);
  }

 private:
  // Called only when the buffer is used up, since it overwrites the content from the start.
  core::Result<void> fill() {
    {
      auto n = platform::readSome(fd_.get(), std::span<char>(buf_.get(), kBuffer));
      if (!n) return core::fail(core::utf8Of(path_) + ": " + n.error().message());
      // read has already checked the size, so an end here means the file became shorter after it
      // was opened.
      if (*n == 0) return core::fail(bad("the file ends inside its header"));
      have_ = *n;
      used_ = 0;
      return {};
    }
  }

  platform::UniqueFd fd_;
  std::filesystem::path path_;
  uint64_t size_;
  // The place of the next byte handed out, not the descriptor's, which is ahead by have_ - used_.
  uint64_t pos_ = 0;
  std::unique_ptr<char[]> buf_;
  std::size_t have_ = 0, used_ = 0;
};

// Skips one metadata value of `type`, reading the alignment when `key` names it.
core::Result<void> skipValue(reader& in, uint32_t type, bool insideArray) {
  if (uint64_t n = fixedSize(type)) return in.skip(n);
  if (type == kString) return in.skipString();
  // An array within an array is refused, so the recursion below goes one level deep at most.
  if (type != kArray || insideArray) return core::fail(in.bad("unknown metadata value type " + std::to_string(type)));
  auto elementType = in.value<uint32_t>();
  if (!elementType) return core::fail(elementType.error());
  auto count = in.value<uint64_t>();
  if (!count) return core::fail(count.error());
  if (uint64_t n = fixedSize(*elementType)) {
    // Dividing avoids overflow: 2^61 elements of 8 bytes would multiply to 2^64, which wraps to 0
    // and would pass.
    if (*count > in.remaining() / n) return core::fail(in.bad("an array runs past the end of the file"));
    return in.skip(*count * n);
  }
  // Every other element takes at least 8 bytes (a string's length), which bounds the count.
  if (*count > in.remaining() / 8) return core::fail(in.bad("an array runs past the end of the file"));
  for (uint64_t i = 0; i < *count; ++i) {
    // Only strings get through here; another element type fails at the first element. An empty
    // array passes whatever its element type.
    if (auto r = skipValue(in, *elementType, true); !r) return r;
  }
  return {};
}

}  // namespace

// Blocks run along the first dimension only. For type 2 with dimensions 64 and 3, 64 / 32 gives 2
// blocks, times 18 bytes is 36, times 3 is 108 bytes.
core::Result<uint64_t> ggmlTensorBytes(uint32_t type, const std::vector<uint64_t>& dims) {
  typeTraits t;
  if (!traitsOf(type, t)) return core::fail("unknown tensor type " + std::to_string(type));
  if (dims.empty()) return uint64_t{0};
  if (dims[0] % t.block != 0) return core::fail("a first dimension that is not a whole number of blocks");
  uint64_t total = dims[0] / t.block;
  // Each product is checked by division before it is formed; the test for zero keeps the divisor
  // valid. One dimension of zero makes the whole size 0.
  if (total != 0 && t.bytes > UINT64_MAX / total) return core::fail("a tensor larger than 64 bits can count");
  total *= t.bytes;
  for (std::size_t i = 1; i < dims.size(); ++i) {
    if (dims[i] != 0 && total > UINT64_MAX / dims[i]) return core::fail("a tensor larger than 64 bits can count");
    total *= dims[i];
  }
  return total;
}

core::Result<ggufLayout> readGgufLayout(const std::filesystem::path& path) {
  auto opened = platform::openFile(path, {});
  if (!opened) return core::fail(core::utf8Of(path) + ": " + platform::systemCode(opened.error()).message());
  platform::UniqueFd fd = std::move(*opened);
  // Asks the open handle rather than the path, so type and size belong to the very file that is
  // read.
  auto st = platform::statHandle(fd.get());
  if (!st) return core::fail(core::utf8Of(path) + ": " + platform::systemCode(st.error()).message());
  if (st->type != platform::FileType::regular) return core::fail(core::utf8Of(path) + ": not a regular file");
  reader in(std::move(fd), path, static_cast<uint64_t>(st->size));

  auto magic = in.value<uint32_t>();
  // A file too short to hold the four bytes gets this message too.
  if (!magic || *magic != kMagic) return core::fail(in.bad("not a GGUF file"));
  auto version = in.value<uint32_t>();
  if (!version) return core::fail(version.error());
  if (*version != 2 && *version != 3) return core::fail(in.bad("unsupported GGUF version " + std::to_string(*version)));
  auto tensorCount = in.value<uint64_t>();
  if (!tensorCount) return core::fail(tensorCount.error());
  auto kvCount = in.value<uint64_t>();
  if (!kvCount) return core::fail(kvCount.error());
  // Each description takes at least 28 bytes and each metadata pair at least 12: counts beyond what the
  // file can hold are refused before anything is reserved for them.
  if (*tensorCount > kMaxTensors || *tensorCount > in.remaining() / 28) {
    return core::fail(in.bad("a tensor count of " + std::to_string(*tensorCount) + " does not fit the file"));
  }
  if (*kvCount > in.remaining() / 12) return core::fail(in.bad("a metadata count that does not fit the file"));

  // Stays in force when the metadata does not name an alignment; if the key occurs more than once,
  // the last value counts.
  uint64_t alignment = kDefaultAlignment;
  for (uint64_t i = 0; i < *kvCount; ++i) {
    auto key = in.string(kMaxNameLength);
    if (!key) return core::fail(key.error());
    auto type = in.value<uint32_t>();
    if (!type) return core::fail(type.error());
    if (*key == "general.alignment") {
      if (*type != kU32) return core::fail(in.bad("general.alignment is not a 32-bit number"));
      auto a = in.value<uint32_t>();
      if (!a) return core::fail(a.error());
      // A power of two shares no bit with the number below it: 32 & 31 is 0, while 48 & 47 is 32
      // and is refused.
      if (*a == 0 || (*a & (*a - 1)) != 0) return core::fail(in.bad("general.alignment is not a power of two"));
      alignment = *a;
      continue;
    }
    if (auto r = skipValue(in, *type, false); !r) return core::fail(r.error());
  }

  ggufLayout layout;
  layout.fileSize = static_cast<uint64_t>(st->size);
  layout.tensors.reserve(static_cast<std::size_t>(*tensorCount));
  // Runs parallel to layout.tensors: element i is the stored offset of tensor i.
  std::vector<uint64_t> relative;
  relative.reserve(static_cast<std::size_t>(*tensorCount));
  for (uint64_t i = 0; i < *tensorCount; ++i) {
    auto name = in.string(kMaxNameLength);
    if (!name) return core::fail(name.error());
    auto dimCount = in.value<uint32_t>();
    if (!dimCount) return core::fail(dimCount.error());
    if (*dimCount > kMaxDims) return core::fail(in.bad("tensor " + *name + " has " + std::to_string(*dimCount) + " dimensions"));
    std::vector<uint64_t> dims(*dimCount);
    for (auto& d : dims) {
      auto v = in.value<uint64_t>();
      if (!v) return core::fail(v.error());
      d = *v;
    }
    auto type = in.value<uint32_t>();
    if (!type) return core::fail(type.error());
    auto offset = in.value<uint64_t>();
    if (!offset) return core::fail(offset.error());
    auto bytes = ggmlTensorBytes(*type, dims);
    if (!bytes) return core::fail(in.bad("tensor " + *name + ": " + bytes.error().message()));
    // The alignment is final by now, because all metadata comes before the first description.
    if (*offset % alignment != 0) return core::fail(in.bad("tensor " + *name + " is not aligned"));
    // The offset of 0 holds the place until the last loop fills it in.
    layout.tensors.push_back({std::move(*name), 0, *bytes});
    relative.push_back(*offset);
  }

  uint64_t dataStart = in.position();
  // Rounds up to the next multiple: at position 1000 with alignment 32 the remainder is 8, so 24
  // is added and the data starts at 1024.
  if (dataStart % alignment != 0) dataStart += alignment - dataStart % alignment;
  if (dataStart > layout.fileSize) return core::fail(in.bad("the file ends before its tensor data"));
  const uint64_t dataSize = layout.fileSize - dataStart;
  for (std::size_t i = 0; i < layout.tensors.size(); ++i) {
    auto& t = layout.tensors[i];
    // The first test keeps the subtraction in the second from wrapping, and subtracting avoids a
    // sum of offset and size that could overflow.
    if (relative[i] > dataSize || t.size > dataSize - relative[i]) {
      return core::fail(in.bad("tensor " + t.name + " lies outside the file's data"));
    }
    t.offset = dataStart + relative[i];
  }
  return layout;
}

}  // namespace catalogtool
