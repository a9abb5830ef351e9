#pragma once

// Client WebSocket links (ws and wss) to the coordinator, on Boost.Beast, with a byte-stream view for
// tunnels. Blocking calls end with the context's error when it ends; closeNow() ends every pending call.
// A link assumes its peer may vanish without a word (a NAT that forgot the flow, a laptop that slept):
// it pings while quiet, gives up when nothing comes back (reads then fail with linkSilent()), and its
// socket has TCP keepalive.
// Thread-safety: one reader and one writer at a time, each from any thread; closeNow() from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace net {

// How a link notices a peer that is gone though the connection looks open: once nothing has arrived for
// `pingAfter` it sends a ping (which any WebSocket peer answers), and once nothing at all, the pong
// included, has arrived for `silenceLimit` it ends itself. Only time during which someone waits to read
// counts: a reader that holds the link back is not the peer's silence. Zero in either turns the watch off.
// The defaults keep a quiet flow alive through NATs that forget flows idle for 30 s or more, give a live
// peer 20 s to answer, and notice a dead link within 35 s. On each wake from sleep (core::resumes()) a
// watched link pings at once and ends unless something arrives within silenceLimit - pingAfter (20 s):
// what it heard before the sleep says nothing about the peer now.
struct Liveness {
  std::chrono::milliseconds pingAfter{15000};
  std::chrono::milliseconds silenceLimit{35000};
};

// The error of reads on a link that ended because its peer fell silent (see Liveness).
const core::Error& linkSilent();

struct DialOptions {
  std::string url;  // "ws://host:port/path" or "wss://host/path"
  std::vector<std::pair<std::string, std::string>> headers;
  // Limit for connecting, the TLS handshake and the upgrade together; zero means the context's only.
  std::chrono::milliseconds timeout{0};
  uint64_t readLimit = 1 << 20;  // bytes per incoming message
  // PEM certificates to trust instead of the system's store for wss; empty means the system's store.
  // Lets a test trust its own loopback authority without weakening verification.
  std::string trustedCA;
  Liveness liveness;
};

// The server answered the upgrade request with something other than 101 (a redirect included: redirects
// are never followed).
struct HandshakeRefused {
  int status = 0;
};

// The peer closed the link with a close frame carrying this status.
struct PeerClosed {
  int code = 0;
};

struct Message {
  bool binary = true;
  std::string data;
};

// A client WebSocket link: no proxy, no compression, no subprotocol; TLS 1.2 or later with the system's
// roots, host name verification and SNI for wss. One reader and one writer may use it at the same time
// from different threads; the link runs its I/O on a thread of its own.
class WebSocket {
 public:
  // Dials under `ctx` (and the options' timeout). An HTTP answer other than the upgrade gives an error
  // with a HandshakeRefused detail.
  static core::Result<std::unique_ptr<WebSocket>> dial(const core::Context& ctx, const DialOptions& options);
  ~WebSocket();

  void setReadLimit(uint64_t bytes);
  // One whole message. A close from the peer gives an error with a PeerClosed detail.
  core::Result<Message> read(const core::Context& ctx);
  // One message; binary unless `binary` is false.
  core::Result<void> write(const core::Context& ctx, std::string_view data, bool binary = true);
  // Ends the link at once, without a closing handshake; pending reads and writes fail. Any thread.
  void closeNow();

  // The link beneath; built only in net/websocket_link.h, by dial() or by a test over a transport of its
  // own.
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  friend class WebSocketByteStream;
  std::unique_ptr<Impl> impl_;
};

// The link seen as one byte stream: writes become binary messages, reads return the payloads of incoming
// binary messages back to back. A text message ends the stream with an error. A link read as a stream
// must not also be read by messages.
class WebSocketByteStream {
 public:
  // Each write must be out within `writeLimit` (zero: the context's own limit only); one that is not
  // closes the link, since a peer that takes nothing for that long is as good as gone.
  WebSocketByteStream(WebSocket& ws, core::Context ctx, std::chrono::milliseconds writeLimit = {})
      : ws_(ws), ctx_(std::move(ctx)), writeLimit_(writeLimit) {}

  // The next received bytes, at least one, without copying them: they stay valid until consume().
  core::Result<std::string_view> peek();
  // Lets go of the first `n` bytes that peek() returned.
  void consume(std::size_t n);
  // Up to `buf.size()` bytes; 0 never (an error marks the end).
  core::Result<std::size_t> read(std::span<char> buf);
  core::Result<void> write(std::string_view data);
  void close() { ws_.closeNow(); }

 private:
  WebSocket& ws_;
  core::Context ctx_;
  std::chrono::milliseconds writeLimit_;
};

}  // namespace net
