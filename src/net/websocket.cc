/*
 * Turns a ws or wss URL into a connected link and forwards calls to it. A dial parses the URL,
 * picks a plain TCP or a TLS transport, and runs the handshake under a context that may carry a
 * time limit; the link is wrapped for the caller only once that succeeds. The byte-stream view
 * keeps no data of its own: its reads borrow from the link's ring and then release what they
 * copied.
 */
#include "net/websocket.h"

#include <cstring>

#include "net/url.h"
#include "net/websocket_link.h"
#include "platform/tls_roots.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using wslink::Link;

namespace {

// Read by the one parser, so that the host dialled is the host every gate judged. Credentials and
// fragments have no place in a WebSocket URL: one is refused rather than silently dropped.
core::Result<ParsedURL> parseURL(const std::string& url) {
  auto parts = parseUrl(url);
  if (!parts) return core::fail(parts.error());
  if (parts->scheme != "ws" && parts->scheme != "wss") return core::fail("unsupported WebSocket URL scheme");
  if (parts->host.empty() || parts->hasUserInfo || !parts->fragment.empty()) {
    return core::fail("invalid WebSocket URL host");
  }
  ParsedURL u;
  u.secure = parts->scheme == "wss";
  u.host = parts->host;
  // The empty-host check above makes front() valid here; "[::1]" becomes "::1".
  if (u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
  u.port = parts->port.empty() ? (u.secure ? "443" : "80") : parts->port;
  u.target = parts->path + (parts->query.empty() ? "" : "?" + parts->query);
  return u;
}

// TLS 1.2 or later, verifying the server against the system's roots, or against `trustedCA` (PEM) alone
// when given.
core::Result<std::shared_ptr<ssl::context>> makeTLSContext(const std::string& trustedCA) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  if (trustedCA.empty()) {
    if (auto roots = platform::loadSystemRoots(SSL_CTX_get_cert_store(tls->native_handle())); !roots) {
      return core::fail("TLS trust store: " + roots.error().message());
    }
  } else {
    tls->add_certificate_authority(asio::buffer(trustedCA), ec);
  }
  // Only adding `trustedCA` sets `ec`; a failure to load the system's roots has already returned.
  if (ec) return core::fail("TLS trust store: " + ec.message());
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

}  // namespace

const core::Error& linkSilent() {
  static const core::Error err("websocket peer silent");
  return err;
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is complete, as unique_ptr needs to delete it; destruction waits for the
// link's I/O loop to stop.
WebSocket::~WebSocket() = default;

core::Result<std::unique_ptr<WebSocket>> WebSocket::dial(const core::Context& ctx, const DialOptions& options) {
  auto url = parseURL(options.url);
  if (!url) return core::fail(url.error());
  auto [dialCtx, cancel] = options.timeout.count() > 0 ? core::withTimeout(ctx, options.timeout) : core::withCancel(ctx);
  std::unique_ptr<Impl> impl;
  if (url->secure) {
    // Built by the first wss dial and shared by later ones; the result is kept even when it is an
    // error.
    static const auto systemRoots = makeTLSContext("");
    auto tls = options.trustedCA.empty() ? systemRoots : makeTLSContext(options.trustedCA);
    if (!tls) return core::fail(tls.error());
    // The first argument shares ownership of the context, so it outlives the stream built from the
    // reference in the last.
    impl = std::make_unique<Link<ssl::stream<beast::tcp_stream>>>(*tls, wslink::LinkBuffers{}, **tls);
  } else {
    impl = std::make_unique<Link<beast::tcp_stream>>(nullptr, wslink::LinkBuffers{});
  }
  auto shaken = impl->handshake(dialCtx, *url, options);
  cancel();
  if (!shaken) {
    // The dial's own limit is not the caller's context ending.
    if (shaken.error().is(core::deadlineExceeded()) && !ctx.done()) return core::fail("websocket dial timed out");
    return core::fail(shaken.error());
  }
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::setReadLimit(uint64_t bytes) { impl_->setReadLimit(bytes); }
core::Result<Message> WebSocket::read(const core::Context& ctx) { return impl_->read(ctx); }
core::Result<void> WebSocket::write(const core::Context& ctx, std::string_view data, bool binary) {
  return impl_->write(ctx, data, binary);
}
// Only posts the close to the I/O thread, so it can return before the socket is down.
void WebSocket::closeNow() { impl_->closeNow(); }

// Stops at the ring's end: with 300 bytes readable, 100 of them before the wrap, this gives 100,
// and the other 200 after consume(100).
core::Result<std::string_view> WebSocketByteStream::peek() { return ws_.impl_->peekStream(ctx_); }

void WebSocketByteStream::consume(std::size_t n) { ws_.impl_->consumeStream(n); }

core::Result<std::size_t> WebSocketByteStream::read(std::span<char> buf) {
  auto bytes = peek();
  if (!bytes) return core::fail(bytes.error());
  std::size_t n = std::min(buf.size(), bytes->size());
  std::memcpy(buf.data(), bytes->data(), n);
  // Must follow the copy: consuming frees the space for the I/O thread to overwrite.
  consume(n);
  return n;
}

core::Result<void> WebSocketByteStream::write(std::string_view data) {
  if (writeLimit_.count() <= 0) return ws_.write(ctx_, data);
  // The limit starts afresh for each write.
  auto limited = core::withTimeout(ctx_, writeLimit_);
  return ws_.write(limited.ctx, data);
}

}  // namespace net
