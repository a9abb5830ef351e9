#include "residentclient/frame.h"

#include <cstring>

#include "residentclient/errors.h"

namespace residentclient {

namespace {

// A string of `n` bytes whose contents the caller overwrites at once, so nothing is zeroed first.
// (g++ 12's library may pass the operation a grown capacity instead of `n`, so `n` is returned as is.)
std::string uninitialised(std::size_t n) {
  std::string s;
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
  return s;
}

struct FrameHead {
  residentclient::Header header;
  std::size_t headerBytes = 0;
  std::size_t payloadBytes = 0;
};

// The length prefix and the header of a frame.
core::Result<FrameHead> readHead(platform::ByteReader& in) {
  unsigned char prefix[4];
  if (auto r = platform::readFull(in, std::span<char>(reinterpret_cast<char*>(prefix), 4)); !r) return core::fail(r.error());
  std::size_t h = std::size_t(prefix[0]) | std::size_t(prefix[1]) << 8 | std::size_t(prefix[2]) << 16 |
                  std::size_t(prefix[3]) << 24;
  if (h < kMinHeaderBytes || h > kMaxHeaderBytes) return core::fail(invalidStageFrame());
  std::string text = uninitialised(h);
  if (auto r = platform::readFull(in, std::span<char>(text.data(), h)); !r) return core::fail(r.error());
  auto header = parseHeader(text);
  if (!header) return core::fail(header.error());
  // parseHeader has checked the bounds of "payloadBytes".
  auto p = integer(*header, "payloadBytes", 0, kMaxPayloadBytes);
  return FrameHead{std::move(*header), h, static_cast<std::size_t>(*p)};
}

}  // namespace

core::Result<std::string> encodeFrame(const Header& header, std::string_view payload) {
  if (payload.size() > kMaxPayloadBytes) return core::fail(invalidStageFrame());
  Header copy = header;
  copy.insert_or_assign("payloadBytes", Value(payload.size()));
  auto text = serializeHeader(copy);
  if (!text) return core::fail(text.error());
  std::size_t h = text->size();
  if (h < kMinHeaderBytes || h > kMaxHeaderBytes) return core::fail(invalidStageFrame());
  std::string out = uninitialised(4 + h + payload.size());
  char* p = out.data();
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((h >> (8 * i)) & 0xFF);
  std::memcpy(p + 4, text->data(), h);
  if (!payload.empty()) std::memcpy(p + 4 + h, payload.data(), payload.size());
  return out;
}

core::Result<Frame> readFrame(platform::ByteReader& in) {
  auto head = readHead(in);
  if (!head) return core::fail(head.error());
  std::string payload = uninitialised(head->payloadBytes);
  if (auto r = platform::readFull(in, std::span<char>(payload)); !r) return core::fail(r.error());
  return Frame{std::move(head->header), Bytes(std::move(payload))};
}

core::Result<Frame> decodeFrame(std::string message) {
  if (message.size() < 4 || message.size() > kMaxFrameBytes) return core::fail(invalidStageFrame());
  platform::MemoryReader in(message);
  auto head = readHead(in);
  if (!head) return core::fail(invalidStageFrame());
  std::size_t offset = 4 + head->headerBytes;
  // The frame must end exactly where the message ends: a shorter message misses payload bytes, a
  // longer one carries bytes after the frame.
  if (offset + head->payloadBytes != message.size()) return core::fail(invalidStageFrame());
  return Frame{std::move(head->header), Bytes(std::move(message), offset)};
}

}  // namespace residentclient
