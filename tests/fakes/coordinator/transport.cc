#include "fakes/coordinator/transport.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/sync.h"
#include "platform/socket.h"

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr uint64_t kBodyLimit = 64ULL << 20;
// Large enough for the biggest stage frame and anything a test may send on the tunnel.
constexpr std::size_t kMessageLimit = 64ULL << 20;

// One accepted connection: its own I/O context (so that a WebSocket link can run asynchronously on the
// connection's thread while tests send from theirs) and its stream.
template <class Stream>
struct Conn : std::enable_shared_from_this<Conn<Stream>> {
  template <class... Args>
  explicit Conn(Args&&... args) : stream(ioc, std::forward<Args>(args)...) {}

  tcp::socket& socket() { return beast::get_lowest_layer(stream); }
  // Wakes every pending or future operation on the connection with an error; safe from any thread. Once
  // the connection runs asynchronously (a WebSocket link), Beast's teardown closes the socket on the I/O
  // thread without this lock, so the shutdown is done there too instead of reading the socket while it
  // is being closed. A shutdown queued after the I/O has ended never runs; the socket is then closed.
  void shutdownSocket() {
    std::unique_lock lock(closeMu);
    if (async && !ioc.get_executor().running_in_this_thread()) {
      lock.unlock();
      asio::post(ioc, [weak = this->weak_from_this()] {
        if (auto self = weak.lock()) self->shutdownSocket();
      });
      return;
    }
    if (socket().is_open()) platform::shutdownSocket(static_cast<platform::NativeHandle>(socket().native_handle()));
  }
  // From now on the connection's I/O runs on the thread that runs `ioc`. Call before anything asynchronous
  // starts; under the lock, so a shutdown from another thread is either done before or queued after.
  void goAsync() {
    std::lock_guard lock(closeMu);
    async = true;
  }
  // Closes the descriptor once the connection's thread is done with it. Under the same lock as a shutdown
  // from another thread, which would otherwise read the descriptor while it is being closed, or shut down
  // whatever connection reused its number.
  void closeSocket() {
    std::lock_guard lock(closeMu);
    beast::error_code ignored;
    socket().close(ignored);
  }

  asio::io_context ioc;
  Stream stream;
  std::mutex closeMu;  // guards closing the socket against a shutdown from another thread, and `async`
  bool async = false;
};

// The link's handlers hold it only weakly: the link owns the connection whose I/O context queues them,
// so a strong hold from a handler that never runs (a send after the connection's thread stopped) would
// keep the link, the connection and the handler alive for ever. While the context runs, the thread that
// runs it holds the link.
template <class Stream>
class BeastLink final : public WsLink, public std::enable_shared_from_this<BeastLink<Stream>> {
 public:
  BeastLink(std::shared_ptr<Conn<Stream>> conn, Received request)
      : conn_(std::move(conn)), ws_(conn_->stream), request_(std::move(request)) {}

  websocket::stream<Stream&>& ws() { return ws_; }

  void start() { doRead(); }

  const Received& request() const override { return request_; }

  void send(std::string data, bool binary) override { queue(Outgoing{WsMessage{binary, std::move(data)}, 0, 0}); }

  void sendFragmented(std::string data, std::size_t fragment) override {
    queue(Outgoing{WsMessage{true, std::move(data)}, std::max<std::size_t>(fragment, 1), 0});
  }

  std::optional<WsMessage> receive(std::chrono::milliseconds timeout) override {
    auto limited = core::withTimeout(core::Context::background(), timeout);
    return inbox_.receive(limited.ctx);
  }

  void close(uint16_t code, std::string reason) override {
    asio::post(conn_->ioc, [weak = this->weak_from_this(), code, reason = std::move(reason)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      self->closeReason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
      if (!self->writing_) self->doClose();
    });
  }

  void drop() override { conn_->shutdownSocket(); }

  bool closed() const override { return closedEvent_.isSet(); }

  bool waitClosed(std::chrono::milliseconds timeout) const override { return closedEvent_.waitFor(timeout); }

  std::optional<uint16_t> closeCode() const override {
    std::lock_guard lock(mu_);
    return closeCode_;
  }

 private:
  void doRead() {
    ws_.async_read(readBuffer_, [weak = this->weak_from_this()](beast::error_code ec, std::size_t) {
      auto self = weak.lock();
      if (!self) return;
      if (ec) return self->finish(ec);
      self->inbox_.trySend(WsMessage{self->ws_.got_binary(), beast::buffers_to_string(self->readBuffer_.data())});
      self->readBuffer_.consume(self->readBuffer_.size());
      self->doRead();
    });
  }

  // One message waiting to go out; `fragment` 0 sends it as one frame.
  struct Outgoing {
    WsMessage message;
    std::size_t fragment = 0;
    std::size_t sent = 0;  // bytes of a fragmented message already written
  };

  void queue(Outgoing out) {
    asio::post(conn_->ioc, [weak = this->weak_from_this(), out = std::move(out)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      self->outbox_.push_back(std::move(out));
      if (!self->writing_ && !self->closing_) self->doWrite();
    });
  }

  void doWrite() {
    writing_ = true;
    Outgoing& out = outbox_.front();
    const std::string& data = out.message.data;
    if (out.sent == 0) ws_.binary(out.message.binary);
    auto written = [weak = this->weak_from_this()](beast::error_code ec, std::size_t n) {
      auto self = weak.lock();
      if (!self) return;
      Outgoing& front = self->outbox_.front();
      front.sent += n;
      if (!ec && front.fragment != 0 && front.sent < front.message.data.size()) return self->doWrite();
      self->outbox_.pop_front();
      self->writing_ = false;
      if (ec) return;
      if (!self->outbox_.empty()) return self->doWrite();
      if (self->closeReason_) self->doClose();
    };
    if (out.fragment == 0) {
      ws_.async_write(asio::buffer(data), std::move(written));
      return;
    }
    std::size_t n = std::min(out.fragment, data.size() - out.sent);
    ws_.async_write_some(out.sent + n == data.size(), asio::buffer(data.data() + out.sent, n), std::move(written));
  }

  void doClose() {
    if (closing_) return;
    closing_ = true;
    ws_.async_close(*closeReason_, [](beast::error_code) {});
  }

  void finish(beast::error_code ec) {
    if (ec == websocket::error::closed) {
      std::lock_guard lock(mu_);
      closeCode_ = static_cast<uint16_t>(ws_.reason().code);
    }
    inbox_.close();
    closedEvent_.set();
    // The peer is gone or broke the protocol: nothing more goes out.
    conn_->shutdownSocket();
  }

  std::shared_ptr<Conn<Stream>> conn_;
  websocket::stream<Stream&> ws_;
  Received request_;
  beast::flat_buffer readBuffer_;
  // Touched only on the connection's thread:
  std::deque<Outgoing> outbox_;
  bool writing_ = false;
  bool closing_ = false;
  std::optional<websocket::close_reason> closeReason_;
  // Shared with the test threads:
  core::Channel<WsMessage> inbox_{std::size_t{1} << 30};
  core::Event closedEvent_;
  mutable std::mutex mu_;
  std::optional<uint16_t> closeCode_;
};

Received toReceived(const http::request<http::string_body>& req, bool tls) {
  Received r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.path = r.target.substr(0, r.target.find('?'));
  for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.body = req.body();
  r.tls = tls;
  r.upgrade = websocket::is_upgrade(req);
  r.at = std::chrono::system_clock::now();
  return r;
}

}  // namespace

struct HttpWsServer::Impl {
  struct Entry {
    std::function<void()> shutdown;
    std::shared_ptr<core::Event> done;
    std::jthread thread;
  };

  asio::io_context acceptIoc;
  tcp::acceptor acceptor{acceptIoc};
  std::optional<ssl::context> tls;
  Routing routing;
  core::ContextAndCancel life = core::withCancel(core::Context::background());
  std::mutex mu;
  std::vector<Entry> entries;
  bool stopped = false;
  std::jthread acceptThread;

  void acceptLoop() {
    for (;;) {
      bool accepted = tls ? acceptOne(std::make_shared<Conn<beast::ssl_stream<tcp::socket>>>(*tls))
                          : acceptOne(std::make_shared<Conn<tcp::socket>>());
      {
        std::lock_guard lock(mu);
        if (stopped) return;
      }
      // A failing accept (out of descriptors, say) is retried without spinning.
      if (!accepted) life.ctx.waitFor(std::chrono::milliseconds(20));
    }
  }

  template <class Stream>
  bool acceptOne(std::shared_ptr<Conn<Stream>> conn) {
    beast::error_code ec;
    acceptor.accept(conn->socket(), ec);
    // Like a real coordinator's server: a small message or reply goes out at once, not after the peer's
    // delayed acknowledgement of the one before.
    if (!ec) conn->socket().set_option(tcp::no_delay(true), ec);
    std::lock_guard lock(mu);
    if (ec || stopped) return false;
    std::erase_if(entries, [](const Entry& e) { return e.done->isSet(); });
    auto done = std::make_shared<core::Event>();
    entries.push_back(Entry{[conn] { conn->shutdownSocket(); }, done, std::jthread([this, conn, done] {
                              serve(conn);
                              conn->closeSocket();
                              done->set();
                            })});
    return true;
  }

  template <class Stream>
  void serve(const std::shared_ptr<Conn<Stream>>& conn) {
    constexpr bool secure = !std::is_same_v<Stream, tcp::socket>;
    beast::error_code ec;
    if constexpr (secure) {
      conn->stream.handshake(ssl::stream_base::server, ec);
      if (ec) return;
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      http::read(conn->stream, buffer, parser, ec);
      if (ec) return;
      auto req = parser.release();
      Received received = toReceived(req, secure);
      std::optional<Reply> reply = routing.route(received);
      if (received.upgrade && !reply) return runWebSocket(conn, req, std::move(received));
      if (!reply) reply = Reply::error(404, "not found");
      bool keepAlive = req.keep_alive() && !received.upgrade;
      if (!writeReply(*conn, *reply, keepAlive) || !keepAlive) return;
    }
  }

  template <class Stream>
  void runWebSocket(const std::shared_ptr<Conn<Stream>>& conn, const http::request<http::string_body>& req,
                    Received received) {
    auto link = std::make_shared<BeastLink<Stream>>(conn, std::move(received));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    link->ws().set_option(timeouts);
    link->ws().read_message_max(kMessageLimit);
    beast::error_code ec;
    link->ws().accept(req, ec);
    if (ec) return;
    conn->goAsync();
    link->start();
    routing.accepted(link);
    conn->ioc.restart();
    conn->ioc.run();
  }

  template <class Stream>
  bool writeReply(Conn<Stream>& conn, const Reply& reply, bool keepAlive) {
    if (reply.delay.count() > 0) life.ctx.waitFor(reply.delay);
    if (life.ctx.done() || reply.hangUp) return false;

    uint64_t length = reply.file ? reply.file->length : reply.body.size();
    http::response<http::empty_body> head{static_cast<http::status>(reply.status), 11};
    for (const auto& [k, v] : reply.headers) head.insert(k, v);
    if (reply.chunked) {
      head.chunked(true);
    } else {
      head.content_length(reply.contentLength.value_or(length));
    }
    head.keep_alive(keepAlive);
    http::response_serializer<http::empty_body> serializer{head};
    beast::error_code ec;
    http::write_header(conn.stream, serializer, ec);
    if (ec) return false;

    uint64_t limit = length;
    if (reply.cutAfter) limit = std::min(limit, *reply.cutAfter);
    if (reply.stallAfter) limit = std::min(limit, *reply.stallAfter);
    if (!writeBody(conn, reply, limit)) return false;
    if (reply.stallAfter && *reply.stallAfter <= length) {
      holdOpen(conn);
      return false;
    }
    if (limit < length) return false;  // cut short: the client sees the connection end mid-body
    if (reply.chunked) {
      asio::write(conn.stream, asio::buffer(std::string_view("0\r\n\r\n")), ec);
      return !ec;
    }
    // A declared length that differs from the body leaves the client waiting or misreading: end here.
    return !reply.contentLength || *reply.contentLength == length;
  }

  template <class Stream>
  bool writeBody(Conn<Stream>& conn, const Reply& reply, uint64_t limit) {
    std::ifstream file;
    if (reply.file) {
      file.open(reply.file->path, std::ios::binary);
      file.seekg(static_cast<std::streamoff>(reply.file->offset));
      if (!file) return false;
    }
    std::string piece;
    beast::error_code ec;
    for (uint64_t sent = 0; sent < limit;) {
      if (life.ctx.done()) return false;
      uint64_t n = std::min<uint64_t>(kPiece, limit - sent);
      if (reply.file) {
        piece.resize(n);
        if (!file.read(piece.data(), static_cast<std::streamsize>(n))) return false;
      } else {
        piece.assign(reply.body, sent, n);
      }
      if (reply.chunked) {
        char size[32];
        int len = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(n));
        piece.insert(0, size, static_cast<std::size_t>(len));
        piece += "\r\n";
      }
      asio::write(conn.stream, asio::buffer(piece), ec);
      if (ec) return false;
      sent += n;
    }
    return true;
  }

  // Keeps a stalled reply's connection until the client closes it or the server stops.
  template <class Stream>
  void holdOpen(Conn<Stream>& conn) {
    char sink[4096];
    beast::error_code ec;
    while (!ec && !life.ctx.done()) conn.socket().read_some(asio::buffer(sink), ec);
  }
};

namespace {

// A client link runs its I/O on a thread of its own, which ends once the link is dropped.
class ClientLink final : public WsLink {
 public:
  ClientLink(std::shared_ptr<Conn<tcp::socket>> conn, std::shared_ptr<BeastLink<tcp::socket>> link)
      : conn_(std::move(conn)), link_(std::move(link)) {
    conn_->goAsync();
    link_->start();
    thread_ = std::jthread([conn = conn_] { conn->ioc.run(); });
  }
  ~ClientLink() override {
    link_->drop();
    thread_.join();
  }
  const Received& request() const override { return link_->request(); }
  void send(std::string data, bool binary) override { link_->send(std::move(data), binary); }
  void sendFragmented(std::string data, std::size_t fragment) override { link_->sendFragmented(std::move(data), fragment); }
  std::optional<WsMessage> receive(std::chrono::milliseconds timeout) override { return link_->receive(timeout); }
  void close(uint16_t code, std::string reason) override { link_->close(code, std::move(reason)); }
  void drop() override { link_->drop(); }
  bool closed() const override { return link_->closed(); }
  bool waitClosed(std::chrono::milliseconds timeout) const override { return link_->waitClosed(timeout); }
  std::optional<uint16_t> closeCode() const override { return link_->closeCode(); }

 private:
  std::shared_ptr<Conn<tcp::socket>> conn_;
  std::shared_ptr<BeastLink<tcp::socket>> link_;
  std::jthread thread_;
};

}  // namespace

core::Result<std::shared_ptr<WsLink>> dialWebSocket(const std::string& ip, uint16_t port, const std::string& target,
                                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                                    int* status) {
  auto conn = std::make_shared<Conn<tcp::socket>>();
  beast::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (!ec) conn->socket().connect(tcp::endpoint(address, port), ec);
  if (!ec) conn->socket().set_option(tcp::no_delay(true), ec);
  if (ec) return core::fail("cannot connect: " + ec.message());
  auto link = std::make_shared<BeastLink<tcp::socket>>(conn, Received{});
  link->ws().set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  link->ws().read_message_max(kMessageLimit);
  websocket::response_type response;
  link->ws().handshake(response, ip + ":" + std::to_string(port), target, ec);
  if (ec) {
    if (status != nullptr) *status = static_cast<int>(response.result_int());
    return core::fail("handshake refused with HTTP " + std::to_string(response.result_int()) + ": " + ec.message());
  }
  return std::shared_ptr<WsLink>(std::make_shared<ClientLink>(std::move(conn), std::move(link)));
}

HttpWsServer::HttpWsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpWsServer::~HttpWsServer() { stop(); }

core::Result<std::unique_ptr<HttpWsServer>> HttpWsServer::listen(const std::string& ip, uint16_t port,
                                                                 std::optional<TlsIdentity> tls, Routing routing) {
  auto impl = std::make_unique<Impl>();
  impl->routing = std::move(routing);
  beast::error_code ec;
  if (tls) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(tls->certificatePem), ec);
    if (!ec) impl->tls->use_private_key(asio::buffer(tls->privateKeyPem), ssl::context::pem, ec);
    if (ec) return core::fail("cannot load the TLS identity: " + ec.message());
  }
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return core::fail("invalid listen address " + ip);
  tcp::endpoint endpoint(address, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::fail("cannot listen on " + ip + ":" + std::to_string(port) + ": " + ec.message());
  auto* raw = impl.get();
  impl->acceptThread = std::jthread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<HttpWsServer>(new HttpWsServer(std::move(impl)));
}

uint16_t HttpWsServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HttpWsServer::stop() {
  std::vector<Impl::Entry> entries;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    entries.swap(impl_->entries);
  }
  impl_->life.cancel();
  platform::shutdownSocket(static_cast<platform::NativeHandle>(impl_->acceptor.native_handle()));
  // Shutting a listener down releases an accept blocked on it on Linux, not on Windows, where a
  // connection does (on Linux the dial is refused at once).
  platform::UniqueFd waker;
  beast::error_code ec;
  if (auto at = impl_->acceptor.local_endpoint(ec); !ec) {
    auto dialled = platform::dialTCP(core::Context::background(), "127.0.0.1", at.port(), std::chrono::seconds(1));
    if (dialled) waker = std::move(*dialled);
  }
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  for (auto& e : entries) e.shutdown();
  entries.clear();  // joins every connection thread
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace fakes
