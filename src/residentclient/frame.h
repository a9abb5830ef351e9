#pragma once

// The stage frame format shared by the native runtime's pipes and the coordinator link: a length-prefixed
// JSON header and a binary payload. Errors: invalidStageFrame() for any violation of the format; stream
// failures pass through unchanged. Thread-safety: free functions; Bytes and Frame are plain values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "residentclient/header.h"
#include "platform/byte_stream.h"

namespace residentclient {

// Wire limits of one frame: a 4-byte little-endian header length H, H bytes of JSON header, and the
// payload of "payloadBytes" bytes.
inline constexpr std::size_t kMinHeaderBytes = 2;
inline constexpr std::size_t kMaxHeaderBytes = 65536;
inline constexpr std::size_t kMaxPayloadBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxFrameBytes = 4 + kMaxHeaderBytes + kMaxPayloadBytes;  // 8,454,148

// A byte string that may be the tail of a larger buffer it owns, so that a received message becomes a
// frame's payload without copying its megabytes.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string bytes) : buf_(std::move(bytes)) {}
  // The bytes of `buffer` from `offset` on.
  Bytes(std::string buffer, std::size_t offset) : buf_(std::move(buffer)), off_(offset) {}

  std::string_view view() const { return std::string_view(buf_).substr(off_); }
  operator std::string_view() const { return view(); }
  const char* data() const { return buf_.data() + off_; }
  std::size_t size() const { return buf_.size() - off_; }
  bool empty() const { return size() == 0; }
  bool operator==(const Bytes& o) const { return view() == o.view(); }

 private:
  std::string buf_;
  std::size_t off_ = 0;
};

// One stage message.
struct Frame {
  residentclient::Header Header;
  Bytes Payload;
};

// The wire form of a frame, in one buffer of exactly 4 + H + P bytes. "payloadBytes" is always set to
// the payload's true length, whatever the caller's header says; the caller's header is not changed.
// Fails with invalidStageFrame() for a payload over 8 MiB or a header that cannot be written or whose
// text is shorter than 2 or longer than 65,536 bytes.
core::Result<std::string> encodeFrame(const Header& header, std::string_view payload);

// Reads one frame from a stream. Failures of the stream pass through unchanged (platform::endOfStream() before
// the first byte, platform::unexpectedEndOfStream() inside a frame), so that a closed pipe stays distinguishable from a
// malformed frame (invalidStageFrame()). No buffer is allocated before its length has been checked.
core::Result<Frame> readFrame(platform::ByteReader& in);

// Decodes one whole message (a WebSocket message) that must hold exactly one frame; every failure is
// invalidStageFrame(). The message's buffer becomes the payload's storage.
core::Result<Frame> decodeFrame(std::string message);

}  // namespace residentclient
