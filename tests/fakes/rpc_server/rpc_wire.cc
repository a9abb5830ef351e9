/*
 * Turns commands, replies and tensors into wire bytes and back. The put functions append
 * little-endian integers to a string and the get functions read them at an offset; frames and the
 * tensor layout are built from these, so byte order is settled in one place and does not depend on
 * the host. Tensor::serialize and Tensor::parse walk the same fields in the same order, and a
 * change to one needs the same change in the other.
 */
#include "fakes/rpc_server/rpc_wire.h"

#include <charconv>
#include <cstring>

namespace fakes::rpc {

namespace {

// Indexed by the command byte, so the order must follow the values of Command.
constexpr const char* kNames[kCommandCount] = {
    "ALLOC_BUFFER", "GET_ALIGNMENT",   "GET_MAX_SIZE", "BUFFER_GET_BASE", "FREE_BUFFER",  "BUFFER_CLEAR",
    "SET_TENSOR",   "SET_TENSOR_HASH", "GET_TENSOR",   "COPY_TENSOR",     "GRAPH_COMPUTE", "GET_DEVICE_MEMORY",
    "INIT_TENSOR",  "GET_ALLOC_SIZE",  "HELLO",        "DEVICE_COUNT",    "GRAPH_RECOMPUTE",
};

constexpr uint32_t kTypeI8 = 24;

}  // namespace

const char* commandName(uint8_t command) { return command < kCommandCount ? kNames[command] : "UNKNOWN"; }

bool hasReply(uint8_t command) {
  return command != kSetTensor && command != kGraphCompute && command != kGraphRecompute;
}

void putU32(std::string& out, uint32_t v) {
  // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must make sure that 4 bytes exist at the offset; nothing is checked here.
uint32_t getU32(std::string_view in, std::size_t at) {
  uint32_t v = 0;
  // The cast to an unsigned byte comes before the widening; a negative char would otherwise fill
  // the upper bits with ones.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

uint64_t getU64(std::string_view in, std::size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

std::string commandFrame(uint8_t command, std::string_view payload) {
  std::string out;
  out.reserve(9 + payload.size());
  out.push_back(static_cast<char>(command));
  putU64(out, payload.size());
  out.append(payload);
  return out;
}

std::string replyFrame(std::string_view payload) {
  std::string out;
  out.reserve(8 + payload.size());
  putU64(out, payload.size());
  out.append(payload);
  return out;
}

uint64_t fnv64(std::string_view data) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string Tensor::serialize() const {
  std::string out;
  out.reserve(kTensorSize);
  putU64(out, id);
  putU32(out, type);
  putU64(out, buffer);
  for (auto v : ne) putU32(out, v);
  for (auto v : nb) putU32(out, v);
  putU32(out, op);
  for (auto v : opParams) putU32(out, static_cast<uint32_t>(v));
  putU32(out, static_cast<uint32_t>(flags));
  for (auto v : src) putU64(out, v);
  putU64(out, viewSrc);
  putU64(out, viewOffs);
  putU64(out, data);
  // Cut to 63 bytes so that the 64-byte field always ends in a zero.
  std::string n = name.substr(0, 63);
  n.resize(64, '\0');
  out += n;
  // The fields take 228 bytes and the name 64, which makes 292; 4 zero bytes bring it to 296.
  out.resize(kTensorSize, '\0');  // trailing padding
  return out;
}

Tensor Tensor::parse(std::string_view b) {
  Tensor t;
  std::size_t at = 0;
  auto u32 = [&] {
    auto v = getU32(b, at);
    at += 4;
    return v;
  };
  auto u64 = [&] {
    auto v = getU64(b, at);
    at += 8;
    return v;
  };
  t.id = u64();
  t.type = u32();
  t.buffer = u64();
  for (auto& v : t.ne) v = u32();
  for (auto& v : t.nb) v = u32();
  t.op = u32();
  for (auto& v : t.opParams) v = static_cast<int32_t>(u32());
  t.flags = static_cast<int32_t>(u32());
  for (auto& v : t.src) v = u64();
  t.viewSrc = u64();
  t.viewOffs = u64();
  t.data = u64();
  std::string_view n = b.substr(at, 64);
  // Without a zero byte, find returns npos and the name takes all 64 bytes.
  t.name = std::string(n.substr(0, n.find('\0')));
  return t;
}

Tensor Tensor::bytes(uint64_t id, uint64_t buffer, uint64_t data, uint32_t size, std::string name) {
  Tensor t;
  t.id = id;
  t.type = kTypeI8;
  t.buffer = buffer;
  t.ne = {size, 1, 1, 1};
  // Byte strides: elements are 1 byte apart, and each higher dimension steps over the whole row of
  // size bytes.
  t.nb = {1, size, size, size};
  t.data = data;
  t.name = std::move(name);
  return t;
}

core::Result<std::array<uint8_t, 3>> parseVersion(std::string_view text) {
  std::array<uint8_t, 3> out{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    unsigned v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    // Parsing into an unsigned number refuses signs and blanks, and an empty part such as in
    // "4..3" fails too. 255 passes and 256 does not.
    if (ec != std::errc() || v > 255) return core::fail("invalid version \"" + std::string(text) + "\"");
    out[i] = static_cast<uint8_t>(v);
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return core::fail("invalid version \"" + std::string(text) + "\"");
      ++p;
    }
  }
  if (p != end) return core::fail("invalid version \"" + std::string(text) + "\"");
  return out;
}

}  // namespace fakes::rpc
