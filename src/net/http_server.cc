#include "net/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <strings.h>
#include <thread>

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

namespace {

// Header sections up to this size are read; Go-style servers accept the same.
constexpr uint32_t kHeaderLimit = 1 << 20;

// One accepted connection with its own I/O context, driven step by step from its own thread so that the
// handler can block while no I/O is pending.
class Connection {
 public:
  Connection(const core::Context& serverCtx) : ctx_(core::withCancel(serverCtx)), stream_(ioc_) {}

  tcp::socket& socket() { return stream_.socket(); }

  // Closes the connection from any thread: the pending or next I/O step fails at once.
  void close() {
    ctx_.cancel();
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.socket().close(ignored);
    });
  }

  void serve(const HttpHandler& handler, const ServerLimits& limits) {
    serveRequests(handler, limits);
    // Closing with unread request bytes would reset the connection and could destroy the reply in
    // flight, so finish sending, then discard what the client still sends for a short while.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::milliseconds(500));
    std::array<char, 4096> sink;
    for (bool more = !ctx_.ctx.done(); more;) {
      stream_.async_read_some(asio::buffer(sink), [&](beast::error_code e, std::size_t) { more = !e; });
      step();
    }
    stream_.socket().close(ignored);
  }

 private:
  void serveRequests(const HttpHandler& handler, const ServerLimits& limits) {
    beast::flat_buffer buffer;
    bool first = true;
    while (!ctx_.ctx.done()) {
      if (!first && buffer.size() == 0) {
        // Idle between requests: wait for the next request's first byte.
        beast::error_code ec;
        stream_.socket().async_wait(tcp::socket::wait_read, [&](beast::error_code e) { ec = e; });
        if (!runUntilIdle(limits.idleTimeout) || ec) return;
      }
      first = false;
      auto requestStart = std::chrono::steady_clock::now();
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(limits.bodyLimit);

      beast::error_code ec;
      stream_.expires_after(limits.readHeaderTimeout);
      http::async_read_header(stream_, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
      step();
      // A declared length over the limit is known from the header alone; the handler still answers.
      bool bodyTooLarge = ec == http::error::body_limit;
      if (ec && !bodyTooLarge) {
        if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::operation_aborted &&
            ec != asio::error::eof && ec != asio::error::connection_reset) {
          badRequest();
        }
        return;
      }

      HttpRequest req;
      if (!bodyTooLarge && !parser.is_done()) {
        stream_.expires_at(requestStart + limits.readTimeout);
        http::async_read(stream_, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
        step();
        if (ec == http::error::body_limit) {
          bodyTooLarge = true;
        } else if (ec) {
          if (ec == http::error::bad_chunk || ec == http::error::bad_content_length) badRequest();
          return;
        }
      }
      auto& msg = parser.get();
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.path = req.target.substr(0, req.target.find('?'));
      for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      req.body = std::move(msg.body());
      req.bodyTooLarge = bodyTooLarge;
      req.ctx = ctx_.ctx;
      bool keepAlive = msg.keep_alive() && !bodyTooLarge;

      HttpResponse res;
      handler(req, res);
      if (res.stream) {
        if (!sendStream(msg.version(), keepAlive, res, limits)) return;
        continue;
      }

      http::response<http::string_body> out;
      out.version(msg.version());
      out.result(static_cast<unsigned>(res.status));
      for (const auto& [k, v] : res.headers) out.insert(k, v);
      out.body() = std::move(res.body);
      out.keep_alive(keepAlive);
      out.prepare_payload();
      stream_.expires_after(limits.writeTimeout);
      http::async_write(stream_, out, [&](beast::error_code e, std::size_t) { ec = e; });
      step();
      if (ec || !keepAlive) return;
    }
  }

  // Sends a reply whose body the handler produces piece by piece; true when the connection stays open.
  bool sendStream(unsigned version, bool keepAlive, HttpResponse& res, const ServerLimits& limits) {
    http::response<http::empty_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    std::optional<uint64_t> declared;
    for (const auto& [k, v] : res.headers) {
      out.insert(k, v);
      if (strcasecmp(k.c_str(), "Content-Length") == 0) declared = std::strtoull(v.c_str(), nullptr, 10);
    }
    if (!declared) out.chunked(true);
    out.keep_alive(keepAlive);
    http::response_serializer<http::empty_body> serializer(out);
    beast::error_code ec;
    stream_.expires_after(limits.writeTimeout);
    http::async_write_header(stream_, serializer, [&](beast::error_code e, std::size_t) { ec = e; });
    step();
    uint64_t sent = 0;
    auto write = [&](std::string_view piece) {
      if (ec || ctx_.ctx.done()) return false;
      if (piece.empty()) return true;
      stream_.expires_after(limits.writeTimeout);
      auto done = [&](beast::error_code e, std::size_t) { ec = e; };
      if (declared) {
        asio::async_write(stream_, asio::buffer(piece.data(), piece.size()), done);
      } else {
        asio::async_write(stream_, http::make_chunk(asio::buffer(piece.data(), piece.size())), done);
      }
      step();
      sent += piece.size();
      return !ec;
    };
    if (!ec) res.stream(write);
    if (!ec && !declared) {
      stream_.expires_after(limits.writeTimeout);
      asio::async_write(stream_, http::make_chunk_last(), [&](beast::error_code e, std::size_t) { ec = e; });
      step();
    }
    bool complete = !ec && (!declared || sent == *declared);
    if (!complete || !keepAlive) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return false;
    }
    return true;
  }

  // Runs the pending operation to its end.
  void step() {
    ioc_.restart();
    ioc_.run();
  }

  bool runUntilIdle(std::chrono::milliseconds timeout) {
    asio::steady_timer timer(ioc_, timeout);
    bool expired = false;
    timer.async_wait([&](beast::error_code e) {
      if (!e) {
        expired = true;
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
      }
    });
    ioc_.restart();
    ioc_.run_one();  // the first to finish: readability or the timer
    timer.cancel();
    ioc_.run();
    return !expired;
  }

  void badRequest() {
    static constexpr std::string_view reply =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
    beast::error_code ec;
    stream_.expires_after(std::chrono::seconds(5));
    asio::async_write(stream_, asio::buffer(reply.data(), reply.size()), [&](beast::error_code, std::size_t) {});
    step();
  }

  core::ContextAndCancel ctx_;
  asio::io_context ioc_;
  beast::tcp_stream stream_;
};

}  // namespace

struct HttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  core::ContextAndCancel serverCtx = core::withCancel(core::Context::background());

  std::mutex mu;
  bool closed = false;
  uint64_t nextId = 0;
  struct Live {
    std::shared_ptr<Connection> conn;
    std::jthread thread;
  };
  std::map<uint64_t, Live> live;
  std::vector<uint64_t> finished;

  void reapFinished() {
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(mu);
      for (uint64_t id : finished) {
        auto it = live.find(id);
        if (it == live.end()) continue;
        done.push_back(std::move(it->second.thread));
        live.erase(it);
      }
      finished.clear();
    }
    // The threads join here, outside the lock.
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  close();
  std::map<uint64_t, Impl::Live> live;
  {
    std::lock_guard lock(impl_->mu);
    live.swap(impl_->live);
  }
}

core::Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& ip, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(ip, ec), port);
  if (ec) return core::fail("listen tcp " + ip + ": " + ec.message());
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::fail("listen tcp " + ip + ":" + std::to_string(port) + ": " + ec.message());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::address() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

core::Result<void> HttpServer::serve(HttpHandler handler, ServerLimits limits) {
  auto sharedHandler = std::make_shared<HttpHandler>(std::move(handler));
  std::optional<core::Error> failure;
  std::function<void()> acceptNext = [&] {
    auto conn = std::make_shared<Connection>(impl_->serverCtx.ctx);
    impl_->acceptor.async_accept(conn->socket(), [&, conn](beast::error_code ec) {
      if (ec) {
        std::lock_guard lock(impl_->mu);
        if (!impl_->closed && ec != asio::error::operation_aborted) failure = core::Error("accept: " + ec.message());
        return;
      }
      impl_->reapFinished();
      std::lock_guard lock(impl_->mu);
      if (impl_->closed) return;
      uint64_t id = impl_->nextId++;
      auto& slot = impl_->live[id];
      slot.conn = conn;
      slot.thread = std::jthread([this, conn, id, sharedHandler, limits] {
        conn->serve(*sharedHandler, limits);
        std::lock_guard lock(impl_->mu);
        impl_->finished.push_back(id);
      });
      acceptNext();
    });
  };
  acceptNext();
  impl_->ioc.run();
  // Every connection ends before serve returns.
  std::map<uint64_t, Impl::Live> live;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, l] : impl_->live) l.conn->close();
    live.swap(impl_->live);
    impl_->finished.clear();
  }
  live.clear();
  if (failure) return core::fail(*failure);
  return {};
}

void HttpServer::close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& [id, l] : impl_->live) l.conn->close();
  }
  impl_->serverCtx.cancel();
  asio::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

}  // namespace net
