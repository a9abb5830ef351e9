/*
 * Answers a client's RPC commands from bookkeeping alone: tensor bytes are kept or hashed, and no
 * graph is run. serve() takes the handshake, then reads one command byte and one size at a time
 * and passes them to handle(), which reads the payload, checks it, records it and sends the reply,
 * if there is one. An empty string from handle(), setTensor() or graphCompute() keeps the loop
 * going, and any other text ends the connection and becomes the result of serve(). Buffers, the
 * allocation total and the kept uploads belong to one session, while the known hashes are held by
 * reference and can outlive it.
 */
#include "fakes/rpc_server/rpc_session.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "core/hex.h"
#include "fakes/rpc_server/rpc_wire.h"
#include "core/sha256.h"
#include "platform/io.h"

namespace fakes::rpc {

namespace {

// The relay never forwards more than this in one command; a larger size is a framing fault.
constexpr uint64_t kMaxPayload = 2147483648ULL;
constexpr uint64_t kAlignment = 32;
constexpr uint64_t kMaxAllocation = 4294967296ULL;
// Buffer n starts at n * 2^40. An allocation is at most 2^32 bytes, so the address ranges of two
// buffers cannot overlap, and an address past the end of one does not fall into the next.
constexpr uint64_t kBufferSpacing = 1ULL << 40;
// Tensor data kept for GET_TENSOR; beyond it uploads are only hashed.
constexpr uint64_t kStoreLimit = 256ULL << 20;
// Type numbers 0 to 39 are accepted; a tensor with a larger one is treated like one that names a
// bad buffer.
constexpr uint32_t kTypeCount = 40;
// Payloads are read in pieces of this size: a client may declare any size and then end the connection,
// and a piece zeroed ahead of its data costs in proportion to it (64 KiB stays in the allocator's small
// sizes under the sanitizers, where 1 MiB meant a mapping of its own each time).
constexpr uint64_t kReadPiece = 64 << 10;

std::string hex16(uint64_t v) {
  // Sixteen digits and the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

}  // namespace

// One read may deliver fewer bytes than asked for, so it repeats until n bytes have arrived. An
// error and an end of stream both give false, and out may then be partly filled. With n = 0 it
// succeeds without touching the connection, which is how empty payloads pass.
bool RpcSession::readExact(void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    auto got = platform::readSome(fd_, std::span(p, n));
    if (!got || *got == 0) return false;
    p += *got;
    n -= *got;
  }
  return true;
}

bool RpcSession::readSize(uint64_t& size) {
  char bytes[8];
  if (!readExact(bytes, sizeof bytes)) return false;
  size = getU64(std::string_view(bytes, sizeof bytes), 0);
  return true;
}

bool RpcSession::writeAll(std::string_view bytes) {
  // A client that hung up is an error here, never a signal.
  return platform::writeAll(fd_, bytes).has_value();
}

bool RpcSession::reply(std::string_view payload) { return writeAll(replyFrame(payload)); }

// Hands the message back so that a caller can write "return violation(...)": the text is not
// empty, and that is what ends the loop in serve().
std::string RpcSession::violation(std::string message) {
  std::fprintf(stderr, "fake ggml-rpc-server: protocol violation: %s\n", message.c_str());
  recorder_.write({{"event", "violation"}, {"message", message}});
  return message;
}

// The size is compared before anything is read, so a wrong size consumes no payload and allocates
// nothing. False also covers a connection that ended inside the payload.
bool RpcSession::fixedPayload(uint64_t size, std::size_t expected, std::string& payload) {
  if (size != expected) return false;
  payload.resize(expected);
  return readExact(payload.data(), expected);
}

RpcSession::Buffer* RpcSession::region(const Tensor& t, uint64_t offset, uint64_t length) {
  if (t.type >= kTypeCount) return nullptr;
  auto it = buffers_.find(t.buffer);
  if (it == buffers_.end()) return nullptr;
  Buffer& b = it->second;
  // The sum may wrap around in 64 bits, which the first comparison below detects: a wrapped start
  // is smaller than t.data.
  uint64_t start = t.data + offset;
  if (start < t.data || start < b.base || start >= b.base + b.size) return nullptr;
  // Compares with the room left instead of adding length to start, so a huge length cannot wrap
  // past the check. In a buffer of 100 bytes, start at base + 90 allows a length of 10 and refuses
  // 11. A start exactly at the end was refused above, even for length 0.
  if (length > b.base + b.size - start) return nullptr;
  return &b;
}

// Handle 0 means that the tensor has no buffer yet; nextBuffer_ starts at 1, so no real buffer has
// it.
bool RpcSession::liveOrZero(uint64_t buffer) const { return buffer == 0 || buffers_.contains(buffer); }

std::string RpcSession::serve() {
  uint8_t command = 0;
  uint64_t size = 0;
  if (!readExact(&command, 1)) return "closed by client";
  if (command != kHello) return violation(std::string("expected HELLO first, got ") + commandName(command));
  if (!readSize(size)) return "closed by client";
  std::string hello;
  if (!fixedPayload(size, kHelloRequestSize, hello)) {
    return violation("HELLO payload of " + std::to_string(size) + " bytes, expected 24");
  }
  recorder_.write({{"command", "HELLO"}, {"size", size}, {"payloadHex", core::hex(hello)}});
  // The reply is four bytes of version and padding plus the 24 capability bytes below, which makes
  // the 28 of kHelloReplySize.
  std::string answer;
  answer.push_back(static_cast<char>(config_.version[0]));
  answer.push_back(static_cast<char>(config_.version[1]));
  answer.push_back(static_cast<char>(config_.version[2]));
  answer.push_back('\0');
  // Transport capabilities: a recognisable non-zero pattern, so that a relay that must blank them shows it.
  for (int i = 0; i < 24; ++i) answer.push_back(static_cast<char>(0xa0 + i));
  if (!reply(answer)) return "closed by client";

  for (;;) {
    // Between two commands an end of stream is the normal way to finish. Once the command byte has
    // been read, a missing size is a violation instead.
    if (!readExact(&command, 1)) return "closed by client";
    if (command >= kCommandCount) return violation("unknown command " + std::to_string(command));
    if (!readSize(size)) return violation(std::string("connection ended inside the header of ") + commandName(command));
    if (size > kMaxPayload) return violation(std::string(commandName(command)) + " payload of " + std::to_string(size) + " bytes");
    if (auto ended = handle(command, size); !ended.empty()) return ended;
  }
}

// The caller has read the command byte and the size, but not the payload. Each branch must consume
// exactly size bytes before it returns empty, or the next command would be read from the middle of
// this payload.
std::string RpcSession::handle(uint8_t command, uint64_t size) {
  const std::string name = commandName(command);
  std::string p;
  auto sizeFault = [&](std::size_t expected) {
    return violation(name + " payload of " + std::to_string(size) + " bytes, expected " + std::to_string(expected));
  };
  auto sent = [&](std::string_view payload) { return reply(payload) ? std::string() : std::string("closed by client"); };
  // Takes the extra fields by value and adds the two common ones. An empty argument is a JSON
  // null, which becomes an object at the first assignment.
  auto record = [&](nlohmann::json extra) {
    extra["command"] = name;
    extra["size"] = size;
    recorder_.write(extra);
  };

  switch (command) {
    case kHello:
      return violation("a second HELLO");
    case kSetTensor:
      return setTensor(size);
    case kGraphCompute:
      return graphCompute(size);
    case kDeviceCount: {
      if (!fixedPayload(size, 0, p)) return sizeFault(0);
      record({});
      std::string out;
      putU32(out, static_cast<uint32_t>(config_.devices.size()));
      return sent(out);
    }
    case kAllocBuffer: {
      if (!fixedPayload(size, 12, p)) return sizeFault(12);
      uint32_t device = getU32(p, 0);
      uint64_t want = getU64(p, 4);
      if (!validDevice(device)) return violation(name + " for device " + std::to_string(device));
      std::string out;
      // A refused allocation is an ordinary answer, handle 0 and size 0, and the connection goes
      // on. With 100 free bytes and 60 allocated, a request for 50 is refused (110 > 100) and one
      // for 40 succeeds.
      if (want == 0 || want > kMaxAllocation || allocated_ + want > config_.freeBytes) {
        putU64(out, 0);
        putU64(out, 0);
      } else {
        // Handles only count up and are not reused after FREE_BUFFER, so a stale handle is found
        // to be unknown.
        uint64_t ptr = nextBuffer_++;
        buffers_[ptr] = Buffer{ptr * kBufferSpacing, want, {}};
        allocated_ += want;
        putU64(out, ptr);
        putU64(out, want);
      }
      record({{"device", device}, {"bytes", want}});
      return sent(out);
    }
    case kGetAlignment:
    case kGetMaxSize:
    case kGetDeviceMemory: {
      if (!fixedPayload(size, 4, p)) return sizeFault(4);
      uint32_t device = getU32(p, 0);
      if (!validDevice(device)) return violation(name + " for device " + std::to_string(device));
      record({{"device", device}});
      std::string out;
      if (command == kGetAlignment) putU64(out, kAlignment);
      if (command == kGetMaxSize) putU64(out, kMaxAllocation);
      if (command == kGetDeviceMemory) {
        // The min keeps the unsigned subtraction from wrapping below zero.
        putU64(out, config_.freeBytes - std::min(allocated_, config_.freeBytes));
        putU64(out, config_.totalBytes);
      }
      return sent(out);
    }
    case kBufferGetBase:
    case kFreeBuffer:
    case kBufferClear: {
      // An 8-byte handle, followed by one more byte for BUFFER_CLEAR.
      std::size_t expected = command == kBufferClear ? 9 : 8;
      if (!fixedPayload(size, expected, p)) return sizeFault(expected);
      uint64_t ptr = getU64(p, 0);
      auto it = buffers_.find(ptr);
      if (it == buffers_.end()) return violation(name + " of an unknown buffer " + std::to_string(ptr));
      record({{"buffer", ptr}});
      std::string out;
      if (command == kBufferGetBase) putU64(out, it->second.base);
      if (command == kFreeBuffer) {
        // The totals must be lowered before erase(), which invalidates the iterator. This gives
        // the room back to later allocations and to the upload store.
        allocated_ -= it->second.size;
        for (auto& [at, bytes] : it->second.writes) storedBytes_ -= bytes.size();
        buffers_.erase(it);
      }
      if (command == kBufferClear) {
        for (auto& [at, bytes] : it->second.writes) storedBytes_ -= bytes.size();
        it->second.writes.clear();
      }
      return sent(out);
    }
    case kSetTensorHash: {
      if (!fixedPayload(size, kSetTensorHashSize, p)) return sizeFault(kSetTensorHashSize);
      Tensor t = Tensor::parse(std::string_view(p).substr(0, kTensorSize));
      uint64_t offset = getU64(p, kTensorSize);
      // The hash follows the 296-byte tensor and the 8-byte offset, so it sits at byte 304 of 312.
      uint64_t hash = getU64(p, kTensorHeaderSize);
      if (t.type >= kTypeCount || !buffers_.contains(t.buffer)) {
        return violation(name + " for a tensor outside every allocated buffer");
      }
      bool known = config_.cache && known_.contains(hash);
      record({{"hash", hex16(hash)},
              {"offset", offset},
              {"tensor", t.name},
              {"headerHex", core::hex(std::string_view(p).substr(0, kTensorHeaderSize))},
              {"result", known ? 1 : 0}});
      return sent(std::string(1, known ? '\1' : '\0'));
    }
    case kGetTensor: {
      if (!fixedPayload(size, kTensorSize + 16, p)) return sizeFault(kTensorSize + 16);
      Tensor t = Tensor::parse(std::string_view(p).substr(0, kTensorSize));
      uint64_t offset = getU64(p, kTensorSize);
      uint64_t length = getU64(p, kTensorSize + 8);
      // Must come before the reply is allocated: it limits length to the size of a live buffer.
      Buffer* b = region(t, offset, length);
      if (b == nullptr) return violation(name + " of a region outside its buffer");
      record({{"tensor", t.name}, {"offset", offset}, {"length", length}});
      // Bytes with no kept upload read as zero, whether they were not written, were cleared or
      // exceeded the store limit.
      std::string out(length, '\0');
      uint64_t start = t.data + offset;
      for (const auto& [at, bytes] : b->writes) {
        // Copies the overlap of each kept upload with the requested range. For a request of 10
        // bytes at 100 and an upload of 8 bytes at 96, from is 100 and to is 104, so bytes 4 to 7
        // of the upload land at 0 to 3 of the reply.
        uint64_t from = std::max(at, start);
        uint64_t to = std::min(at + bytes.size(), start + length);
        if (from < to) out.replace(from - start, to - from, bytes, from - at, to - from);
      }
      return sent(out);
    }
    case kCopyTensor: {
      if (!fixedPayload(size, 2 * kTensorSize, p)) return sizeFault(2 * kTensorSize);
      Tensor src = Tensor::parse(std::string_view(p).substr(0, kTensorSize));
      Tensor dst = Tensor::parse(std::string_view(p).substr(kTensorSize));
      // Unlike INIT_TENSOR, handle 0 is refused here, since both tensors need a live buffer.
      if (!buffers_.contains(src.buffer) || !buffers_.contains(dst.buffer)) {
        return violation(name + " between tensors outside allocated buffers");
      }
      record({{"src", src.name}, {"dst", dst.name}});
      return sent(std::string(1, '\1'));
    }
    case kInitTensor: {
      if (!fixedPayload(size, kTensorSize, p)) return sizeFault(kTensorSize);
      Tensor t = Tensor::parse(p);
      if (t.type >= kTypeCount || !liveOrZero(t.buffer)) return violation(name + " of a tensor in an unknown buffer");
      record({{"tensor", t.name}});
      // An empty reply is still a frame, a size of zero, and the client waits for it.
      return sent("");
    }
    case kGetAllocSize: {
      constexpr std::size_t expected = 4 + kTensorSize * (1 + kMaxSources);
      if (!fixedPayload(size, expected, p)) return sizeFault(expected);
      uint32_t device = getU32(p, 0);
      if (!validDevice(device)) return violation(name + " for device " + std::to_string(device));
      Tensor t = Tensor::parse(std::string_view(p).substr(4, kTensorSize));
      // Widening the first factor makes the whole product 64-bit. The answer counts one byte per
      // element, rounded up to the alignment: 30 elements give 32, and 33 give 64.
      uint64_t elements = uint64_t{t.ne[0]} * t.ne[1] * t.ne[2] * t.ne[3];
      record({{"tensor", t.name}});
      std::string out;
      putU64(out, (elements + kAlignment - 1) / kAlignment * kAlignment);
      return sent(out);
    }
    case kGraphRecompute: {
      if (!fixedPayload(size, 4, p)) return sizeFault(4);
      uint32_t device = getU32(p, 0);
      if (!validDevice(device)) return violation(name + " for device " + std::to_string(device));
      // The flag belongs to the connection and not to a device, so one accepted graph on any
      // device is enough.
      if (!graphComputed_) return violation(name + " before any GRAPH_COMPUTE");
      record({{"device", device}});
      // No reply is sent, as with SET_TENSOR and GRAPH_COMPUTE; an extra frame would be taken for
      // the answer to the next command.
      return "";
    }
    default:
      // serve() rejects numbers outside the table and each current command has a case, so this is
      // reached only if a command is added without one.
      return violation("unhandled command " + name);
  }
}

std::string RpcSession::setTensor(uint64_t size) {
  if (size < kTensorHeaderSize) {
    return violation("SET_TENSOR payload of " + std::to_string(size) + " bytes, shorter than its 304-byte header");
  }
  std::string header(kTensorHeaderSize, '\0');
  if (!readExact(header.data(), header.size())) return "closed by client";
  Tensor t = Tensor::parse(std::string_view(header).substr(0, kTensorSize));
  uint64_t offset = getU64(header, kTensorSize);
  uint64_t length = size - kTensorHeaderSize;

  // The data is read in pieces and only kept when small enough, so a large upload costs no memory. Like
  // the real server it hashes nothing unless it must: for the record, or to remember it with its cache.
  bool keep = storedBytes_ + length <= kStoreLimit;
  const bool digest = recorder_.recording() || config_.cache;
  std::string data;
  core::Sha256 sha;
  uint64_t fnv = 0xcbf29ce484222325ULL;
  std::string piece;
  for (uint64_t left = length; left > 0;) {
    piece.resize(std::min(left, kReadPiece));
    if (!readExact(piece.data(), piece.size())) return violation("connection ended inside SET_TENSOR data");
    if (digest) {
      // The unsigned char matters: a signed byte above 127 would be sign-extended and change the
      // upper bits of the hash.
      for (unsigned char c : piece) {
        fnv ^= c;
        fnv *= 0x100000001b3ULL;
      }
      sha.update(piece);
    }
    if (keep) data += piece;
    left -= piece.size();
  }
  // Checked once the data has been read, and before the hash is remembered or the bytes are kept,
  // so a refused upload leaves no trace in either.
  Buffer* b = region(t, offset, length);
  if (b == nullptr) return violation("SET_TENSOR of a region outside its buffer (tensor \"" + t.name + "\")");
  if (config_.cache) known_.add(fnv);
  recorder_.write({{"command", "SET_TENSOR"},
                   {"size", size},
                   {"tensor", t.name},
                   {"offset", offset},
                   {"length", length},
                   {"fnv64", hex16(fnv)},
                   {"sha256", sha.hexDigest()},
                   {"headerHex", core::hex(header)}});
  if (keep && length > 0) {
    storedBytes_ += length;
    // Keyed by absolute address, the form in which GET_TENSOR looks for overlaps.
    b->writes[t.data + offset] = std::move(data);
  }
  return "";
}

std::string RpcSession::graphCompute(uint64_t size) {
  // Read as it arrives, not allocated at the declared size first: a client may declare any size and then
  // end the connection.
  std::string p;
  for (uint64_t left = size; left > 0;) {
    std::size_t at = p.size(), n = std::min(left, kReadPiece);
    p.resize(at + n);
    if (!readExact(p.data() + at, n)) return violation("connection ended inside GRAPH_COMPUTE");
    left -= n;
  }
  auto fault = [&](const std::string& why) { return violation("GRAPH_COMPUTE " + why); };
  if (size < 8) return fault("payload shorter than its counts");
  uint32_t device = getU32(p, 0);
  if (!validDevice(device)) return fault("for device " + std::to_string(device));
  // Held in 64 bits so that the size arithmetic below cannot wrap for a 32-bit count.
  uint64_t nodes = getU32(p, 4);
  if (size < 12 + nodes * 8) return fault("shorter than its node list");
  uint64_t tensors = getU32(p, 8 + nodes * 8);
  // Device, node count and tensor count take 12 bytes, each node id 8 and each tensor 296: 2 nodes
  // and 3 tensors make 12 + 16 + 888 = 916. The exact match keeps every read in the loops below
  // inside the payload.
  uint64_t expected = 12 + nodes * 8 + tensors * kTensorSize;
  if (size != expected) return fault("payload of " + std::to_string(size) + " bytes, expected " + std::to_string(expected));
  std::set<uint64_t> ids;
  for (uint64_t i = 0; i < tensors; ++i) {
    Tensor t = Tensor::parse(std::string_view(p).substr(12 + nodes * 8 + i * kTensorSize, kTensorSize));
    if (t.type >= kTypeCount || !liveOrZero(t.buffer)) return fault("with a tensor in an unknown buffer");
    ids.insert(t.id);
  }
  for (uint64_t i = 0; i < nodes; ++i) {
    if (!ids.contains(getU64(p, 8 + i * 8))) return fault("with a node that is not among its tensors");
  }
  // Set only after the whole graph has passed, because GRAPH_RECOMPUTE relies on it.
  graphComputed_ = true;
  recorder_.write({{"command", "GRAPH_COMPUTE"}, {"size", size}, {"nodes", nodes}, {"tensors", tensors}});
  return "";
}

}  // namespace fakes::rpc
