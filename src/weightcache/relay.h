#pragma once

// The RPC relay between the coordinator's tunnel and the local llama.cpp RPC server, which answers tensor
// uploads from the weight cache and fills it from uploads it carries.
// Contract: see relay() below; a cache failure never fails the relay. The context's end closes both
// streams at once, which ends the relay. Errors: the protocol errors below, or a stream's error.
// Thread-safety: one relay() call per pair of streams; the cache it shares is thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/byte_stream.h"
#include "weightcache/cache.h"

namespace weightcache {

using platform::ByteStream;

// A write that could not take all of its bytes.
const core::Error& shortWrite();  // "short write"

// The llama.cpp RPC protocol as the relay speaks it (release b10107, protocol 4.0.3). A command frame is the
// command byte and the payload size as 8 bytes little-endian, then the payload; a reply frame is the size
// as 8 bytes little-endian, then the payload.
namespace rpc {
constexpr uint8_t setTensor = 6;        // tensor header, then data; no reply
constexpr uint8_t setTensorHash = 7;    // tensor header, then the data's 64-bit FNV-1a hash; 1-byte reply
constexpr uint8_t graphCompute = 10;    // no reply
constexpr uint8_t hello = 14;           // must come first
constexpr uint8_t graphRecompute = 16;  // no reply
constexpr uint8_t commandCount = 17;

constexpr std::size_t commandHeaderSize = 9;
constexpr std::size_t replyHeaderSize = 8;
constexpr uint64_t maxPayload = uint64_t{1} << 31;  // 2 GiB, both ways
constexpr std::size_t helloSize = 24;
constexpr std::size_t helloReplySize = 28;
constexpr std::size_t tensorHeaderSize = 304;  // a serialized tensor (296 bytes) and the destination offset
constexpr std::size_t tensorHashSize = tensorHeaderSize + 8;
constexpr uint8_t pinnedVersion[3] = {4, 0, 3};
}  // namespace rpc

// Tensors larger than this are never taken from or put into the cache: each is held whole in memory.
constexpr int64_t maxRelayedTensor = int64_t{256} << 20;

const core::Error& unsupportedFrame();          // "unsupported RPC frame"
const core::Error& handshakeRequired();         // "RPC handshake required"
const core::Error& unsupportedHandshake();      // "unsupported RPC handshake"
const core::Error& unsupportedVersionFrame();   // "unsupported RPC version frame"
const core::Error& pinnedVersionRequired();     // "cache requires pinned RPC v4.0.3"
const core::Error& invalidTensorHashFrame();    // "invalid tensor hash frame"
const core::Error& invalidTensorDataFrame();    // "invalid tensor data frame"
const core::Error& responseTooLarge();          // "RPC response too large"

// Carries one RPC connection from `client` (the coordinator, speaking as RPC client) to `server` (the local
// RPC server), answering tensor uploads from the cache where it can and filling it from uploads it sees.
// Runs until either stream ends, the context ends or the client breaks the protocol; both streams are
// closed when it returns. `cache` may be null: then nothing is looked up or stored. A tensor it stores is
// copied while it is forwarded and handed to the cache's store thread, so storing never slows the relay
// beyond that copy, except that it waits while the cache already holds maxHeldStores tensors to store.
core::Result<void> relay(const core::Context& ctx, ByteStream& client, ByteStream& server, Cache* cache);

// Writes nothing for empty `data`, else all of it.
core::Result<void> write(ByteStream& w, std::string_view data);
// A reply frame: the length as 8 bytes little-endian, then the bytes, in one write (one message on the
// tunnel).
core::Result<void> response(ByteStream& w, std::string_view data);

// Fills a fixed buffer; bytes beyond its end are refused with shortWrite().
struct SliceWriter {
  std::span<char> b;
  std::size_t offset = 0;

  core::Result<void> write(std::string_view data);
};

}  // namespace weightcache
