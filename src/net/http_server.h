#pragma once

// The HTTP/1.1 server of the control panel and the tests' loopback peers, on Boost.Beast; its contract,
// errors and thread-safety are described at HttpServer below.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace net {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body was longer than the server's body limit; `body` holds only its beginning.
  bool bodyTooLarge = false;
  // Ends when the server closes.
  core::Context ctx = core::Context::background();

  // The first value of the header `name` (case-insensitive), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 200;
  HeaderFields headers;
  std::string body;
  // When set, the body is produced while it is sent, instead of taken from `body`: after the head goes
  // out, `stream` is called with a writer that sends one piece and returns false once the connection
  // failed. Without a Content-Length header from the handler the body is sent chunked; with one, a
  // producer that stops short leaves the reply cut and the connection is closed, as when a server fails
  // in the middle of a reply.
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;

  void setHeader(std::string name, std::string value);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct ServerLimits {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds readTimeout{10000};
  std::chrono::milliseconds writeTimeout{20000};
  std::chrono::milliseconds idleTimeout{30000};
  uint64_t bodyLimit = 1 << 20;
  // Connections served at the same time. The next client beyond it is accepted and waits, unread, for
  // a place (the others wait to be accepted); a connection is closed to make room: the one that has
  // waited longest for its next request, else the one still sending its request at the slowest pace so
  // far (never one whose request is being handled or answered), so that clients trickling their headers
  // cannot keep a whole request out.
  std::size_t maxConnections = 64;
};

// An HTTP/1.1 server on one TCP listener, serving each connection one request at a time.
//
// Contract: the thread in serve() waits for requests on every connection; a request is read, handled and
// answered on a reused worker thread, so a handler may block (and a streamed reply may take its time)
// without holding up other connections. Header sections are limited to 64 KiB (a larger one gets 431
// and the connection ends); a malformed request gets 400 and the connection ends; a handler that throws
// gives 500 (or a cut reply, once the reply began) and the connection ends. None of these touches other
// connections or the server. A transient accept failure (out of descriptors, an aborted connection) is
// waited out with a growing pause and serving goes on.
// Errors: serve() fails only when accepting fails for good; listen() when the address cannot be bound.
// Thread-safety: close() and address() may be called from any thread; serve() from one thread, once.
class HttpServer {
 public:
  // Opens the listener (port 0: the system chooses).
  static core::Result<std::unique_ptr<HttpServer>> listen(const std::string& ip, uint16_t port);
  ~HttpServer();

  // "ip:port" of the listener.
  std::string address() const;

  // Serves until close(); returns an error only if accepting fails otherwise. Every reply carries the
  // fields of `everyReply`, the server's own refusals included: a handler's reply starts out with them
  // (and may change them), and a refusal of the server's own adds them to its plain-text head.
  core::Result<void> serve(HttpHandler handler, ServerLimits limits, HeaderFields everyReply = {});

  // Closes the listener and every open connection at once; callable from any thread.
  void close();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
