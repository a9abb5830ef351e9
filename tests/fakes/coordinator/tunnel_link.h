#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "fakes/coordinator/transport.h"
#include "fakes/rpc_server/rpc_wire.h"

namespace fakes {

// The coordinator's side of one collective tunnel ("/api/ai/worker/tunnel"): it is the llama.cpp RPC
// client. What it writes goes out as binary messages; what the provider sends is read as one continuous
// byte stream (message boundaries carry no meaning).
class TunnelLink {
 public:
  using Violation = std::function<void(const std::string&)>;
  TunnelLink(std::shared_ptr<WsLink> link, Violation violation);

  const Received& request() const { return link_->request(); }

  // --- Raw access ---
  void sendRaw(std::string bytes, bool binary = true) { link_->send(std::move(bytes), binary); }
  // One binary message split into frames of at most `fragment` bytes.
  void sendFragmented(std::string bytes, std::size_t fragment) { link_->sendFragmented(std::move(bytes), fragment); }
  // The provider's next message as it arrived, for tests of how it frames the stream; not to be mixed
  // with read() while read() holds received bytes it has not returned.
  std::optional<WsMessage> receiveRaw(std::chrono::milliseconds timeout = kTimeout) { return link_->receive(timeout); }
  // One command (command byte, 8-byte little-endian size, payload) as one message.
  void command(uint8_t command, std::string_view payload);
  // Exactly `n` bytes of the provider's stream.
  core::Result<std::string> read(std::size_t n, std::chrono::milliseconds timeout = kTimeout);
  // One reply: an 8-byte little-endian size and that many bytes; returns the payload.
  core::Result<std::string> reply(std::chrono::milliseconds timeout = kTimeout);
  core::Result<std::string> call(uint8_t command, std::string_view payload, std::chrono::milliseconds timeout = kTimeout);

  // --- The protocol's requests ---
  // HELLO with 24 capability bytes (zeros unless given); checks the 28-byte reply's length.
  core::Result<rpc::HelloReply> hello(std::string capabilities = std::string(rpc::kHelloRequestSize, '\0'));
  core::Result<uint32_t> deviceCount();
  // Free and total bytes of a device.
  core::Result<std::pair<uint64_t, uint64_t>> deviceMemory(uint32_t device);
  struct Buffer {
    uint64_t remote = 0;
    uint64_t size = 0;
    uint64_t base = 0;
  };
  // ALLOC_BUFFER and BUFFER_GET_BASE.
  core::Result<Buffer> allocBuffer(uint32_t device, uint64_t size);
  // 1 when the server already holds data with this hash (it then needs no SET_TENSOR).
  core::Result<bool> setTensorHash(const rpc::Tensor& tensor, uint64_t offset, uint64_t hash);
  void setTensor(const rpc::Tensor& tensor, uint64_t offset, std::string_view data);
  core::Result<std::string> getTensor(const rpc::Tensor& tensor, uint64_t offset, uint64_t size);
  // The graph of `nodes` (tensor ids) over `tensors`.
  void graphCompute(uint32_t device, const std::vector<uint64_t>& nodes, const std::vector<rpc::Tensor>& tensors);
  void graphRecompute(uint32_t device);
  // Announces the data by hash first and sends it only when the server lacks it; true when the hash sufficed.
  core::Result<bool> upload(const rpc::Tensor& tensor, uint64_t offset, std::string_view data);

  void close(uint16_t code = 1000, std::string reason = {}) { link_->close(code, std::move(reason)); }
  void drop() { link_->drop(); }
  bool closed() const { return link_->closed(); }
  bool waitClosed(std::chrono::milliseconds timeout) const { return link_->waitClosed(timeout); }
  std::optional<uint16_t> closeCode() const { return link_->closeCode(); }
  // Waits `d`; false when the link closed first.
  bool pause(std::chrono::milliseconds d) const { return !link_->waitClosed(d); }

  static constexpr std::chrono::milliseconds kTimeout{10000};

 private:
  core::Result<std::string> fixedReply(const char* what, uint8_t command, std::string_view payload, std::size_t size);

  std::shared_ptr<WsLink> link_;
  Violation violation_;
  std::string pending_;  // received bytes not read yet
};

}  // namespace fakes
