#include "net/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <strings.h>

#include "net/accept_backoff.h"
#include "net/http_request_reader.h"
#include "net/socket_abort.h"
#include "net/uninherited_socket.h"
#include "net/worker_pool.h"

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

using Clock = std::chrono::steady_clock;

// How much the wait for a request's first bytes reads at once.
constexpr std::size_t kFirstRead = 16 << 10;
// After the last reply, what the client still sends is read and discarded this long before closing:
// closing with unread request bytes would reset the connection and could destroy the reply in flight.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr auto kErrorReplyTimeout = std::chrono::seconds(5);

// The server's own replies, after which the connection ends.
struct ServerReply {
  int status;
  std::string_view text;  // the reason phrase, and the body
};
constexpr ServerReply kBadRequest{400, "Bad Request"};
constexpr ServerReply kHeaderTooLarge{431, "Request Header Fields Too Large"};
constexpr ServerReply kInternalError{500, "Internal Server Error"};

// The whole reply, with the fields every reply carries; the closing connection ends its body.
std::string rawReply(const ServerReply& reply, const HeaderFields& everyReply) {
  std::string code = std::to_string(reply.status);
  std::string out = "HTTP/1.1 " + code + " " + std::string(reply.text) + "\r\n";
  for (const auto& [k, v] : everyReply) {
    if (strcasecmp(k.c_str(), "Content-Type") != 0 && strcasecmp(k.c_str(), "Connection") != 0) out += k + ": " + v + "\r\n";
  }
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + code + " " + std::string(reply.text);
  return out;
}

class Connection;

// The listener and everything one serve() runs. The acceptor, the set of connections and every socket are
// touched only on the I/O thread (the one in serve()); other threads reach them through posted calls.
class Listener {
 public:
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  core::ContextAndCancel serverCtx = core::withCancel(core::Context::background());

  // Set before the I/O thread runs, read-only while it does.
  HttpHandler handler;
  ServerLimits limits;
  std::unique_ptr<WorkerPool> workers;

  HeaderFields everyReply;
  core::Result<void> serve(HttpHandler h, ServerLimits l, HeaderFields always);
  // Any thread.
  void close();

  // I/O thread.
  void connectionIdle();
  void finished(const std::shared_ptr<Connection>& conn);

 private:
  void acceptNext();
  void onAccept(beast::error_code ec, tcp::socket socket);
  void admit(const std::shared_ptr<Connection>& conn);
  void makeRoom();
  Connection* placeToShed(Clock::time_point now) const;
  void stopAll();

  std::mutex mu_;  // guards closed_ (close() comes from any thread; the rest is the I/O thread's)
  bool closed_ = false;

  std::set<std::shared_ptr<Connection>> live_;
  // Accepted while every place was taken: it waits, unread, for the place that shedding or an ending
  // connection frees, and no one else is accepted meanwhile. Taking the newcomer first, instead of
  // waiting for the listener to become readable, works alike on every system (Windows cannot wait for a
  // listening socket's readiness through its completion port).
  std::shared_ptr<Connection> waiting_;
  bool accepting_ = false;
  bool stopping_ = false;
  asio::steady_timer retry_{ioc};
  AcceptBackoff backoff_;
  std::optional<core::Error> failure_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
};

// One accepted connection. Between requests it waits on the I/O thread without a thread of its own; once
// a request's first bytes arrive, a worker reads the rest, runs the handler and writes the reply through
// blocking steps, each of which is one socket operation run on the I/O thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Listener& owner, tcp::socket socket)
      : owner_(owner), ctx_(core::withCancel(owner.serverCtx.ctx)), stream_(std::move(socket)) {}

  // I/O thread: waits for the next request (the first one when `first`), then hands it to a worker.
  void awaitRequest(bool first) {
    guarded([&] {
      if (aborted_) return finish();
      auto now = Clock::now();
      const auto& limits = owner_.limits;
      if (!first && buffer_.size() > 0) return startRequest(now, now + limits.readHeaderTimeout);  // pipelined
      idle_ = true;
      idleSince_ = now;
      betweenRequests_ = !first;
      stream_.expires_at(first ? acceptedAt_ + limits.readHeaderTimeout : now + limits.idleTimeout);
      stream_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this(), first](beast::error_code ec,
                                                                                             std::size_t n) {
        self->guarded([&] {
          self->idle_ = false;
          if (ec || self->aborted_) return self->finish();
          self->buffer_.commit(n);
          auto now = Clock::now();
          const auto& limits = self->owner_.limits;
          if (first) return self->startRequest(self->acceptedAt_, self->acceptedAt_ + limits.readHeaderTimeout);
          self->startRequest(now, now + limits.readHeaderTimeout);
        });
      });
      owner_.connectionIdle();
    });
  }

  // I/O thread: ends the connection at once; the pending or next step fails, and the handler's context
  // ends.
  void abort() {
    aborted_ = true;
    ctx_.cancel();
    abortSocket(stream_.socket());
    stream_.close();
  }

  bool aborted() const { return aborted_; }

  // I/O thread: waiting for the next request after a reply (a kept connection holding its place).
  bool idleBetweenRequests() const { return idle_ && betweenRequests_; }
  Clock::time_point idleSince() const { return idleSince_; }

  // I/O thread: whether the client still owes its request: nothing of it has come yet on a new
  // connection, or a worker is still reading it (header or body).
  bool sendingRequest() const { return (idle_ && !betweenRequests_) || reading_.load(std::memory_order_relaxed); }
  Clock::time_point requestStart() const { return idle_ ? acceptedAt_ : requestStart_; }
  // How fast the request's bytes have come since it began (bytes per second), counted as if one more
  // byte were on its way: a connection accepted a moment ago whose request is still in flight is not
  // taken for a stalled one, while one that stays silent soon falls below any trickle.
  double progressRate(Clock::time_point now) const {
    double seconds = std::chrono::duration<double>(now - requestStart()).count();
    uint64_t bytes = idle_ ? 0 : received_;
    return static_cast<double>(bytes + 1) / std::max(seconds, 1e-6);
  }

 private:
  // The socket as a blocking stream on the worker thread, for the request source and Beast's synchronous
  // writer.
  struct BlockingIo {
    Connection& c;
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
      return c.step(ec, [&](auto done) {
        c.stream_.async_read_some(buffers, [&conn = c, done = std::move(done)](beast::error_code e, std::size_t n) mutable {
          conn.received_ += n;
          done(e, n);
        });
      });
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
      return c.step(ec, [&](auto done) { c.stream_.async_write_some(buffers, std::move(done)); });
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
      beast::error_code ec;
      auto n = write_some(buffers, ec);
      if (ec) throw beast::system_error(ec);
      return n;
    }
  };

  // The socket as the request reader's source: the header is read by its deadline, the body by the
  // whole request's.
  struct SocketSource final : RequestSource {
    explicit SocketSource(Connection& c) : c(c) {}
    std::size_t readSome(asio::mutable_buffer into, beast::error_code& ec) override { return BlockingIo{c}.read_some(into, ec); }
    void beforeBody() override { c.deadline_ = c.requestStart_ + c.owner_.limits.readTimeout; }
    Connection& c;
  };

  // Runs one socket operation on the I/O thread, bounded by `deadline_`, and waits for its end.
  template <class Start>
  std::size_t step(beast::error_code& ec, Start&& start) {
    {
      std::lock_guard lock(stepMu_);
      stepDone_ = false;
    }
    asio::post(owner_.ioc, [this, &start] {
      if (aborted_) return completeStep(asio::error::operation_aborted, 0);
      try {
        stream_.expires_at(deadline_);
        start([self = shared_from_this()](beast::error_code e, std::size_t n) { self->completeStep(e, n); });
      } catch (...) {
        completeStep(asio::error::no_memory, 0);
      }
    });
    std::unique_lock lock(stepMu_);
    stepEnded_.wait(lock, [&] { return stepDone_; });
    ec = stepEc_;
    return stepBytes_;
  }

  void completeStep(beast::error_code ec, std::size_t n) {
    std::lock_guard lock(stepMu_);
    stepEc_ = ec;
    stepBytes_ = n;
    stepDone_ = true;
    stepEnded_.notify_one();
  }

  // I/O thread: the request's first bytes are here; a worker takes it from there.
  void startRequest(Clock::time_point start, Clock::time_point headerDeadline) {
    requestStart_ = start;
    headerDeadline_ = headerDeadline;
    received_ = buffer_.size();
    reading_.store(true, std::memory_order_relaxed);
    if (!owner_.workers->submit([self = shared_from_this()] { self->serveRequest(); })) {
      abort();
      finish();
    }
  }

  // Worker thread: one request and its reply, then back to the I/O thread.
  void serveRequest() {
    bool keepAlive = false;
    replyStarted_ = false;
    try {
      keepAlive = serveOne();
    } catch (...) {
      // The handler (or building its reply) failed: nothing more on this connection can be trusted.
      if (!replyStarted_) sendRaw(kInternalError);
      keepAlive = false;
    }
    asio::post(owner_.ioc, [self = shared_from_this(), keepAlive] {
      if (keepAlive) return self->awaitRequest(false);
      self->linger();
    });
  }

  // Worker thread: true when the connection stays open for another request.
  bool serveOne() {
    const auto& limits = owner_.limits;
    SocketSource source{*this};
    deadline_ = headerDeadline_;
    RequestRead read = readRequest(source, buffer_, limits.bodyLimit, [this](const beast::error_code& ec) { return quietEnd(ec); });
    // From here on the request is the server's work, not the client's: its place is no longer given away.
    reading_.store(false, std::memory_order_relaxed);
    switch (read.failure) {
      case RequestRead::Failure::kNone:
        break;
      case RequestRead::Failure::kEnded:
        return false;
      case RequestRead::Failure::kHeaderTooLarge:
        sendRaw(kHeaderTooLarge);
        return false;
      case RequestRead::Failure::kBadRequest:
        sendRaw(kBadRequest);
        return false;
    }
    HttpRequest& req = read.request;
    req.ctx = ctx_.ctx;
    bool keepAlive = read.keepAlive;

    HttpResponse res;
    res.headers = owner_.everyReply;
    owner_.handler(req, res);
    if (res.stream) return sendStream(read.version, keepAlive, res);

    http::response<http::string_body> out;
    out.version(read.version);
    out.result(static_cast<unsigned>(res.status));
    for (const auto& [k, v] : res.headers) out.insert(k, v);
    out.body() = std::move(res.body);
    out.keep_alive(keepAlive);
    out.prepare_payload();
    deadline_ = Clock::now() + limits.writeTimeout;
    replyStarted_ = true;
    BlockingIo io{*this};
    beast::error_code ec;
    http::write(io, out, ec);
    return !ec && keepAlive;
  }

  // Worker thread: sends a reply whose body the handler produces piece by piece; true when the
  // connection stays open.
  bool sendStream(unsigned version, bool keepAlive, HttpResponse& res) {
    const auto& limits = owner_.limits;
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
    BlockingIo io{*this};
    beast::error_code ec;
    deadline_ = Clock::now() + limits.writeTimeout;
    replyStarted_ = true;
    http::write_header(io, serializer, ec);
    uint64_t sent = 0;
    auto write = [&](std::string_view piece) {
      if (ec || ctx_.ctx.done()) return false;
      if (piece.empty()) return true;
      deadline_ = Clock::now() + limits.writeTimeout;
      if (declared) {
        asio::write(io, asio::buffer(piece.data(), piece.size()), ec);
      } else {
        asio::write(io, http::make_chunk(asio::buffer(piece.data(), piece.size())), ec);
      }
      sent += piece.size();
      return !ec;
    };
    if (!ec) res.stream(write);
    if (!ec && !declared) {
      deadline_ = Clock::now() + limits.writeTimeout;
      asio::write(io, http::make_chunk_last(), ec);
    }
    return !ec && (!declared || sent == *declared) && keepAlive;
  }

  // Worker thread: a reply of the server's own, after which the connection ends.
  void sendRaw(const ServerReply& server) {
    try {
      std::string reply = rawReply(server, owner_.everyReply);
      BlockingIo io{*this};
      beast::error_code ignored;
      deadline_ = Clock::now() + kErrorReplyTimeout;
      replyStarted_ = true;
      asio::write(io, asio::buffer(reply.data(), reply.size()), ignored);
    } catch (...) {
      // The connection ends anyway.
    }
  }

  // A request that ended because the client went away, was too slow, or the server closed: nothing to
  // answer.
  bool quietEnd(const beast::error_code& ec) const {
    return ctx_.ctx.done() || ec == http::error::end_of_stream || ec == beast::error::timeout ||
           ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // I/O thread: no more requests; finish sending, then discard what the client still sends for a while.
  void linger() {
    guarded([&] {
      if (aborted_) return finish();
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.expires_after(kLinger);
      drain();
    });
  }

  void drain() {
    stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->guarded([&] {
        if (ec || self->aborted_) return self->finish();
        self->drain();
      });
    });
  }

  // I/O thread: the connection is over; its place goes back to the listener.
  void finish() {
    if (finished_) return;
    finished_ = true;
    ctx_.cancel();
    stream_.close();
    owner_.finished(shared_from_this());
  }

  // I/O thread: runs `f`; a failure in it ends this connection instead of the I/O thread.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      abort();
      finish();
    }
  }

  Listener& owner_;
  core::ContextAndCancel ctx_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::array<char, 4096> sink_{};
  const Clock::time_point acceptedAt_ = Clock::now();

  // I/O thread only.
  bool aborted_ = false;
  bool finished_ = false;
  bool idle_ = false;
  bool betweenRequests_ = false;  // idle_ after a reply, not before the first request
  Clock::time_point idleSince_;
  uint64_t received_ = 0;  // bytes of the current request so far

  // Set on the I/O thread when a worker takes a request, cleared by the worker once it has read it.
  std::atomic<bool> reading_{false};

  // Handed from the I/O thread to the worker with the request, and from the worker to each step.
  Clock::time_point requestStart_;
  Clock::time_point headerDeadline_;
  Clock::time_point deadline_;
  bool replyStarted_ = false;

  std::mutex stepMu_;  // guards stepDone_, stepEc_ and stepBytes_, handed from the I/O thread to the worker
  std::condition_variable stepEnded_;
  bool stepDone_ = false;
  beast::error_code stepEc_;
  std::size_t stepBytes_ = 0;
};

core::Result<void> Listener::serve(HttpHandler h, ServerLimits l, HeaderFields always) {
  handler = std::move(h);
  everyReply = std::move(always);
  limits = l;
  if (limits.maxConnections == 0) limits.maxConnections = 1;
  workers = std::make_unique<WorkerPool>(limits.maxConnections);
  keepRunning_.emplace(ioc.get_executor());
  asio::post(ioc, [this] { acceptNext(); });
  for (;;) {
    try {
      ioc.run();
      break;
    } catch (...) {
      // A failed I/O step ended its own connection; the others are still served.
    }
  }
  // Every connection has ended; the workers are parked and join here.
  workers.reset();
  if (failure_) return core::fail(*failure_);
  return {};
}

void Listener::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  serverCtx.cancel();
  asio::post(ioc, [this] { stopAll(); });
}

void Listener::stopAll() {
  stopping_ = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  retry_.cancel();
  if (waiting_) {
    waiting_->abort();
    waiting_.reset();
  }
  for (const auto& conn : live_) conn->abort();
  if (live_.empty()) keepRunning_.reset();
}

void Listener::acceptNext() {
  if (stopping_ || accepting_ || waiting_) return;
  accepting_ = true;
  asyncAcceptUninherited(acceptor, [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Listener::onAccept(beast::error_code ec, tcp::socket socket) {
  accepting_ = false;
  if (stopping_) return;
  if (ec) {
    // Winsock's codes are not errno values; their portable condition carries the errno value instead.
    const auto condition = ec.default_error_condition();
    if ((ec.category() == boost::system::system_category() && transientAcceptError(ec.value())) ||
        (condition.category() == boost::system::generic_category() && transientAcceptError(condition.value()))) {
      // Out of descriptors or a connection that failed on its way in: wait, then try again. A
      // connection that ends meanwhile tries again at once, since it gave a descriptor back.
      retry_.expires_after(backoff_.next());
      retry_.async_wait([this](beast::error_code e) {
        if (!e) acceptNext();
      });
      return;
    }
    failure_ = core::Error("accept: " + ec.message());
    return stopAll();
  }
  backoff_.reset();
  try {
    auto conn = std::make_shared<Connection>(*this, std::move(socket));
    if (live_.size() >= limits.maxConnections) {
      // Its header deadline runs from now: a newcomer that waits long has that much less time.
      waiting_ = std::move(conn);
      return makeRoom();
    }
    admit(conn);
  } catch (...) {
    // Out of memory for this connection: it closes with its socket.
  }
  acceptNext();
}

void Listener::admit(const std::shared_ptr<Connection>& conn) {
  live_.insert(conn);
  conn->awaitRequest(true);
}

void Listener::makeRoom() {
  if (Connection* victim = placeToShed(Clock::now())) victim->abort();
}

// A client is accepted while every place is taken. Its place comes first from the kept connection
// that has waited longest for its next request (it holds a place for nothing), else from the one still
// sending its request (or silent since it was accepted) that has sent it slowest so far (ties: the one
// that began first). A client trickling its header holds a place until the header deadline, and a flood
// of them would make everyone else wait deadline after deadline; all of them come from one address on a
// loopback panel, so a cap per address would shut out the user's browser with them. A request that
// arrives whole outpaces any trickle at once. Connections whose request is being handled or answered keep
// their places: the newcomer then waits for one of them.
Connection* Listener::placeToShed(Clock::time_point now) const {
  Connection* oldestIdle = nullptr;
  Connection* slowest = nullptr;
  double slowestRate = 0;
  for (const auto& conn : live_) {
    // One already on its way out makes the room: shedding another would close it for nothing.
    if (conn->aborted()) return nullptr;
    if (conn->idleBetweenRequests()) {
      if (oldestIdle == nullptr || conn->idleSince() < oldestIdle->idleSince()) oldestIdle = conn.get();
    } else if (conn->sendingRequest()) {
      double rate = conn->progressRate(now);
      if (slowest == nullptr || rate < slowestRate ||
          (rate == slowestRate && conn->requestStart() < slowest->requestStart())) {
        slowest = conn.get();
        slowestRate = rate;
      }
    }
  }
  return oldestIdle != nullptr ? oldestIdle : slowest;
}

// A connection that now waits for a request may be the place a newcomer is waiting for.
void Listener::connectionIdle() {
  if (waiting_) makeRoom();
}

void Listener::finished(const std::shared_ptr<Connection>& conn) {
  live_.erase(conn);
  if (stopping_) {
    if (live_.empty()) keepRunning_.reset();
    return;
  }
  if (waiting_ && live_.size() < limits.maxConnections) {
    auto next = std::move(waiting_);
    waiting_.reset();
    try {
      admit(next);
    } catch (...) {
      // Out of memory for this connection: it closes with its socket.
    }
  }
  acceptNext();
}

}  // namespace

struct HttpServer::Impl : Listener {};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { close(); }

core::Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& ip, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(ip, ec), port);
  if (ec) return core::fail("listen tcp " + ip + ": " + ec.message());
  // The acceptor's socket is the platform layer's, which no child inherits; non-blocking, so that taking
  // a connection after the wait never blocks the I/O thread when the client gave up meanwhile.
  ec = openUninherited(impl->acceptor, endpoint.protocol());
  if (!ec) impl->acceptor.non_blocking(true, ec);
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

core::Result<void> HttpServer::serve(HttpHandler handler, ServerLimits limits, HeaderFields everyReply) {
  return impl_->serve(std::move(handler), limits, std::move(everyReply));
}

void HttpServer::close() { impl_->close(); }

}  // namespace net
