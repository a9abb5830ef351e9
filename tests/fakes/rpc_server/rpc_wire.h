#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

// The llama.cpp RPC protocol as the pinned runtime (protocol 4.0.3) speaks it: a command is one command
// byte, the payload size as 8 bytes little-endian and the payload; a reply is the payload size as 8 bytes
// little-endian and the payload. Shared by the fake RPC server and the fake coordinator's tunnel client.
namespace fakes::rpc {

enum Command : uint8_t {
  kAllocBuffer = 0,
  kGetAlignment = 1,
  kGetMaxSize = 2,
  kBufferGetBase = 3,
  kFreeBuffer = 4,
  kBufferClear = 5,
  kSetTensor = 6,
  kSetTensorHash = 7,
  kGetTensor = 8,
  kCopyTensor = 9,
  kGraphCompute = 10,
  kGetDeviceMemory = 11,
  kInitTensor = 12,
  kGetAllocSize = 13,
  kHello = 14,
  kDeviceCount = 15,
  kGraphRecompute = 16,
};
inline constexpr uint8_t kCommandCount = 17;

inline constexpr std::size_t kTensorSize = 296;
inline constexpr std::size_t kMaxSources = 10;
inline constexpr std::size_t kHelloRequestSize = 24;
inline constexpr std::size_t kHelloReplySize = 28;
// SET_TENSOR and SET_TENSOR_HASH start with a tensor and an 8-byte offset.
inline constexpr std::size_t kTensorHeaderSize = kTensorSize + 8;
inline constexpr std::size_t kSetTensorHashSize = kTensorHeaderSize + 8;

// "ALLOC_BUFFER", ... ; "UNKNOWN" outside the table.
const char* commandName(uint8_t command);

// Whether the protocol defines a reply for the command.
bool hasReply(uint8_t command);

void putU32(std::string& out, uint32_t v);
void putU64(std::string& out, uint64_t v);
uint32_t getU32(std::string_view in, std::size_t at);
uint64_t getU64(std::string_view in, std::size_t at);

// One command as it goes on the wire.
std::string commandFrame(uint8_t command, std::string_view payload);
// One reply as it goes on the wire.
std::string replyFrame(std::string_view payload);

// The 64-bit FNV-1a hash that SET_TENSOR_HASH carries (the same as a weight catalog entry's `fnv64`).
uint64_t fnv64(std::string_view data);

// The serialized form of a ggml tensor (296 bytes, packed, little-endian).
struct Tensor {
  uint64_t id = 0;
  uint32_t type = 0;
  uint64_t buffer = 0;
  std::array<uint32_t, 4> ne{};
  std::array<uint32_t, 4> nb{};
  uint32_t op = 0;
  std::array<int32_t, 16> opParams{};
  int32_t flags = 0;
  std::array<uint64_t, kMaxSources> src{};
  uint64_t viewSrc = 0;
  uint64_t viewOffs = 0;
  uint64_t data = 0;
  std::string name;  // at most 63 bytes

  std::string serialize() const;
  static Tensor parse(std::string_view bytes);  // exactly kTensorSize bytes

  // A one-dimensional tensor of `size` bytes (type I8) at `data` inside the buffer `buffer`.
  static Tensor bytes(uint64_t id, uint64_t buffer, uint64_t data, uint32_t size, std::string name);
};

struct HelloReply {
  uint8_t major = 0, minor = 0, patch = 0;
  std::string raw;  // all 28 bytes
};

// Parses "4.0.3" into its three numbers.
core::Result<std::array<uint8_t, 3>> parseVersion(std::string_view text);

}  // namespace fakes::rpc
