#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "fakes/coordinator/exchange.h"

namespace fakes {

struct WsMessage {
  bool binary = true;
  std::string data;
};

// One accepted WebSocket connection. Every method may be called from any thread.
class WsLink {
 public:
  virtual ~WsLink() = default;

  // The upgrade request that opened the link.
  virtual const Received& request() const = 0;
  // Queues one whole message.
  virtual void send(std::string data, bool binary = true) = 0;
  // Queues one binary message sent as frames of at most `fragment` bytes each (a continued message), as a
  // peer may split what it sends.
  virtual void sendFragmented(std::string data, std::size_t fragment) = 0;
  // The next message from the peer; nothing when `timeout` passed first or when the link has closed and
  // every message received before was taken.
  virtual std::optional<WsMessage> receive(std::chrono::milliseconds timeout) = 0;
  // Starts the closing handshake with `code` once the queued messages are out.
  virtual void close(uint16_t code, std::string reason = {}) = 0;
  // Closes the TCP connection at once, without a closing handshake.
  virtual void drop() = 0;
  virtual bool closed() const = 0;
  virtual bool waitClosed(std::chrono::milliseconds timeout) const = 0;
  // The status code of the close frame received from the peer, when the link ended with one.
  virtual std::optional<uint16_t> closeCode() const = 0;
};

// Dials ws://<ip>:<port><target> as a client with extra request headers (for tests that play the
// provider's side against the fake). On a refused handshake the error's text names the HTTP status and
// `status` receives it.
core::Result<std::shared_ptr<WsLink>> dialWebSocket(const std::string& ip, uint16_t port, const std::string& target,
                                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                                    int* status = nullptr);

struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

struct Routing {
  // The reply to a request. For an upgrade request, nothing accepts the upgrade.
  std::function<std::optional<Reply>(const Received&)> route;
  // Called on the connection's thread with each accepted WebSocket link.
  std::function<void(std::shared_ptr<WsLink>)> accepted;
};

// An HTTP/1.1 and WebSocket server on one TCP listener (optionally TLS), one thread per connection, that
// writes replies exactly as scripted, faults included.
class HttpWsServer {
 public:
  static core::Result<std::unique_ptr<HttpWsServer>> listen(const std::string& ip, uint16_t port,
                                                            std::optional<TlsIdentity> tls, Routing routing);
  ~HttpWsServer();
  HttpWsServer(const HttpWsServer&) = delete;
  HttpWsServer& operator=(const HttpWsServer&) = delete;

  uint16_t port() const;
  // Closes the listener and every connection, and waits for their threads.
  void stop();

 private:
  struct Impl;
  explicit HttpWsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
