/*
 * Turns typed requests into framed commands on one WebSocket link and cuts the replies out of the
 * byte stream that comes back. Requests with an answer pass through fixedReply(), call() and
 * reply() down to read(), which gathers received bytes in pending_; setTensor(), graphCompute()
 * and graphRecompute() queue a command and read nothing. A reply carries only its size and
 * payload, so it is matched to its request by order alone, and an unread reply would be taken for
 * the next one.
 */
#include "fakes/coordinator/tunnel_link.h"

namespace fakes {

using namespace rpc;

TunnelLink::TunnelLink(std::shared_ptr<WsLink> link, Violation violation)
    : link_(std::move(link)), violation_(std::move(violation)) {}

// A command larger than the provider's per-message read limit (131,072 bytes) is split over several
// messages: the stream's message boundaries carry no meaning, and a real coordinator streams large tensors.
void TunnelLink::command(uint8_t cmd, std::string_view payload) {
  constexpr std::size_t kMessage = 64 * 1024;
  std::string frame = commandFrame(cmd, payload);
  if (frame.size() <= kMessage) return link_->send(std::move(frame), true);
  // A frame of 150,000 bytes leaves as messages of 65,536, 65,536 and 18,928 bytes; substr
  // shortens the last one.
  for (std::size_t at = 0; at < frame.size(); at += kMessage) link_->send(frame.substr(at, kMessage), true);
}

core::Result<std::string> TunnelLink::read(std::size_t n, std::chrono::milliseconds timeout) {
  // Fixed once for the whole read, so a peer that trickles small messages cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = link_->receive(std::max(left, std::chrono::milliseconds(0)));
    // Bytes gathered before the failure stay in pending_ for a later read.
    if (!message) return core::fail(link_->closed() ? "tunnel closed" : "no RPC reply in time");
    if (!message->binary) {
      std::string line = "tunnel: a text message inside the RPC stream";
      violation_(line);
      return core::fail(line);
    }
    pending_ += message->data;
  }
  // Surplus bytes wait for the next call: when a 12-byte message holds a size and a 4-byte
  // payload, read(8) leaves 4 bytes and read(4) returns them without touching the link.
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

// The timeout applies to the size and to the payload separately, so a reply may take up to twice
// as long. A size of 0 gives an empty string at once.
core::Result<std::string> TunnelLink::reply(std::chrono::milliseconds timeout) {
  auto size = read(8, timeout);
  if (!size) return size;
  return read(getU64(*size, 0), timeout);
}

core::Result<std::string> TunnelLink::call(uint8_t cmd, std::string_view payload, std::chrono::milliseconds timeout) {
  command(cmd, payload);
  return reply(timeout);
}

core::Result<std::string> TunnelLink::fixedReply(const char* what, uint8_t cmd, std::string_view payload, std::size_t size) {
  auto r = call(cmd, payload);
  // This check lets callers decode at fixed offsets. A payload of the wrong length has already
  // been consumed whole, so the stream stands at the next reply.
  if (r && r->size() != size) {
    return core::fail(std::string(what) + " reply of " + std::to_string(r->size()) + " bytes, expected " + std::to_string(size));
  }
  return r;
}

core::Result<HelloReply> TunnelLink::hello(std::string capabilities) {
  auto r = fixedReply("HELLO", kHello, capabilities, kHelloReplySize);
  if (!r) return core::fail(r.error());
  HelloReply h;
  h.major = static_cast<uint8_t>((*r)[0]);
  h.minor = static_cast<uint8_t>((*r)[1]);
  h.patch = static_cast<uint8_t>((*r)[2]);
  // Moved last, because the version bytes above are read from the same string.
  h.raw = std::move(*r);
  return h;
}

core::Result<uint32_t> TunnelLink::deviceCount() {
  auto r = fixedReply("DEVICE_COUNT", kDeviceCount, "", 4);
  if (!r) return core::fail(r.error());
  return getU32(*r, 0);
}

core::Result<std::pair<uint64_t, uint64_t>> TunnelLink::deviceMemory(uint32_t device) {
  std::string p;
  putU32(p, device);
  auto r = fixedReply("GET_DEVICE_MEMORY", kGetDeviceMemory, p, 16);
  if (!r) return core::fail(r.error());
  return std::pair{getU64(*r, 0), getU64(*r, 8)};
}

core::Result<TunnelLink::Buffer> TunnelLink::allocBuffer(uint32_t device, uint64_t size) {
  std::string p;
  putU32(p, device);
  putU64(p, size);
  auto r = fixedReply("ALLOC_BUFFER", kAllocBuffer, p, 16);
  if (!r) return core::fail(r.error());
  // The size kept is the one the server reports, not the one asked for; the base needs the second
  // request below.
  Buffer b{getU64(*r, 0), getU64(*r, 8), 0};
  if (b.remote == 0) return core::fail("the RPC server could not allocate " + std::to_string(size) + " bytes");
  std::string q;
  putU64(q, b.remote);
  auto base = fixedReply("BUFFER_GET_BASE", kBufferGetBase, q, 8);
  if (!base) return core::fail(base.error());
  b.base = getU64(*base, 0);
  return b;
}

core::Result<bool> TunnelLink::setTensorHash(const Tensor& tensor, uint64_t offset, uint64_t hash) {
  std::string p = tensor.serialize();
  putU64(p, offset);
  putU64(p, hash);
  auto r = fixedReply("SET_TENSOR_HASH", kSetTensorHash, p, 1);
  if (!r) return core::fail(r.error());
  return (*r)[0] != 0;
}

void TunnelLink::setTensor(const Tensor& tensor, uint64_t offset, std::string_view data) {
  std::string p = tensor.serialize();
  putU64(p, offset);
  // The data has no length field of its own: it is whatever remains of the command's payload after
  // the tensor and offset.
  p.append(data);
  command(kSetTensor, p);
}

core::Result<std::string> TunnelLink::getTensor(const Tensor& tensor, uint64_t offset, uint64_t size) {
  std::string p = tensor.serialize();
  putU64(p, offset);
  putU64(p, size);
  return fixedReply("GET_TENSOR", kGetTensor, p, size);
}

void TunnelLink::graphCompute(uint32_t device, const std::vector<uint64_t>& nodes, const std::vector<Tensor>& tensors) {
  std::string p;
  putU32(p, device);
  // Each list follows its own count, so with two nodes the first tensor starts at byte 28: 4 + 4 +
  // 16 + 4.
  putU32(p, static_cast<uint32_t>(nodes.size()));
  for (auto id : nodes) putU64(p, id);
  putU32(p, static_cast<uint32_t>(tensors.size()));
  for (const auto& t : tensors) p += t.serialize();
  command(kGraphCompute, p);
}

void TunnelLink::graphRecompute(uint32_t device) {
  std::string p;
  putU32(p, device);
  command(kGraphRecompute, p);
}

core::Result<bool> TunnelLink::upload(const Tensor& tensor, uint64_t offset, std::string_view data) {
  auto known = setTensorHash(tensor, offset, fnv64(data));
  if (!known || *known) return known;
  setTensor(tensor, offset, data);
  // False means the data was queued, not that the upload failed; no reply confirms its arrival.
  return false;
}

}  // namespace fakes
