#pragma once

// The WebSocket link itself, over any Boost.Beast transport: the handshake's steps, the read loop, the
// byte-stream ring and the end of the link, all run on the link's own I/O loop, on a thread it holds for
// its lifetime (net::startLoop()). websocket.cc builds it over TCP and TLS when it dials; a fuzz
// target builds it over an in-memory peer, so that message assembly is tested without a socket, a thread
// per peer or a round trip through the kernel.
//
// Contract, errors and thread-safety: those of net::WebSocket, which wraps a Link. Only code that builds
// links includes this header: it brings all of Beast's WebSocket and TLS code with it.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/resume.h"
#include "core/sync.h"
#include "core/thread_annotations.h"
#include "net/socket_abort.h"
#include "net/uninherited_socket.h"
#include "net/websocket.h"
#include "net/worker_pool.h"
#include "platform/socket.h"

namespace net {

// A WebSocket URL taken apart: the host without brackets (as a resolver and a certificate name take it),
// the port always set, the target the path and query.
struct ParsedURL {
  bool secure = false;
  std::string host, port, target;
};

struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual core::Result<void> handshake(const core::Context& ctx, const ParsedURL& url, const DialOptions& options) = 0;
  virtual void setReadLimit(uint64_t bytes) = 0;
  virtual core::Result<Message> read(const core::Context& ctx) = 0;
  virtual core::Result<std::string_view> peekStream(const core::Context& ctx) = 0;
  virtual void consumeStream(std::size_t n) = 0;
  virtual core::Result<void> write(const core::Context& ctx, std::string_view data, bool binary) = 0;
  virtual void closeNow() = 0;
};

namespace wslink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Runs one asynchronous step on the link's I/O thread and waits for it. When the context ends first, the
// link is closed (which aborts the step) and the context's error is the result.
class Waiter {
 public:
  // Signals under the lock: once `finished_` is visible the waiting thread may return and destroy the
  // waiter, so nothing of it may be touched after the lock is released.
  void done(beast::error_code ec) {
    core::MutexLock lock(mu_);
    ec_ = ec;
    finished_ = true;
    cv_.notify_all();
  }
  // Returns the step's error code; `abort` runs once if the context ends first.
  beast::error_code wait(const core::Context& ctx, const std::function<void()>& abort) {
    auto reg = ctx.onDone(abort);
    core::MutexLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return finished_; });
    return ec_;
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  bool finished_ GUARDED_BY(mu_) = false;
  beast::error_code ec_ GUARDED_BY(mu_);
};

// The transport under the WebSocket, read through a buffer of its own. The WebSocket layer reads each
// frame header and each frame's payload separately; from a socket that is two system calls (and two
// trips through the event loop) per message, from this buffer one read per many messages.
template <class Transport>
class ReadBuffered : public beast::buffered_read_stream<Transport, beast::flat_buffer> {
 public:
  template <class... Args>
  explicit ReadBuffered(Args&&... args)
      : beast::buffered_read_stream<Transport, beast::flat_buffer>(std::forward<Args>(args)...) {}

  void setCapacity(std::size_t bytes) {
    // Reads fill up to the buffer's capacity, not just to the limit: reserve it whole.
    this->capacity(bytes);
    this->buffer().reserve(bytes);
  }
};

// How much a link buffers. Over a network, reads of up to a megabyte let a tunnel's large messages arrive
// in a few system calls, and a ring of that size lets one message arrive while another is sent on. A link
// over memory (a fuzz target's peer) gains nothing from them and pays for every byte it maps.
struct LinkBuffers {
  std::size_t transport = 1 << 20;   // the transport's read buffer
  std::size_t streamRing = 1 << 20;  // the byte stream's ring, at least; it grows with the read limit
};

// Closing the link tears down the transport beneath the buffer.
template <class Transport>
void teardown(beast::role_type role, ReadBuffered<Transport>& stream, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Transport, class Handler>
void async_teardown(beast::role_type role, ReadBuffered<Transport>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The link over `Transport`, an asynchronous stream built from the link's io_context and the
// constructor's arguments. Over TCP (alone or under TLS) the handshake connects it to the URL's address;
// any other transport comes connected, and closeNow() calls its close().
template <class Transport>
class Link final : public WebSocket::Impl {
  using Lowest = std::remove_reference_t<decltype(beast::get_lowest_layer(std::declval<Transport&>()))>;
  static constexpr bool kOverTCP = std::is_same_v<Lowest, beast::tcp_stream>;

 public:
  // `keepAlive` lives as long as the link: the TLS context its stream was made from.
  template <class... Args>
  Link(std::shared_ptr<void> keepAlive, LinkBuffers buffers, Args&&... args)
      : keepAlive_(std::move(keepAlive)), streamRingFloor_(buffers.streamRing), ws_(ioc_, std::forward<Args>(args)...) {
    ws_.next_layer().setCapacity(buffers.transport);
    // Subscribed before the loop runs and let go first in the destructor, so no resume reaches a link
    // that is being torn down; a resume before the watch starts finds nothing to check.
    resumed_.emplace(core::resumes().subscribe([this] { asio::post(ioc_, [this] { checkNow(); }); }));
    startLoop([this] {
      ioc_.run();
      ioStopped_.set();
    });
  }

  // Returns once the I/O loop has run its last handler: nothing of the link is touched after that.
  ~Link() override {
    resumed_.reset();
    closeNow();
    work_.reset();
    ioStopped_.wait();
  }

  core::Result<void> handshake(const core::Context& ctx, const ParsedURL& url, const DialOptions& options) override {
    beast::error_code ec;
    if constexpr (kOverTCP) {
      if (auto connected = connect(ctx, url); !connected) return connected;
    }

    if constexpr (std::is_same_v<Transport, ssl::stream<beast::tcp_stream>>) {
      bool named = true;
      ec = step(ctx, [&](Waiter& w) {
        auto& tls = ws_.next_layer().next_layer();
        named = SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()) == 1;
        if (!named) return w.done(asio::error::invalid_argument);
        tls.set_verify_callback(ssl::host_name_verification(url.host));
        tls.async_handshake(ssl::stream_base::client, [wp = &w](beast::error_code e) { wp->done(e); });
      });
      if (!named) return failure(ctx, "cannot set TLS server name");
      if (ec) return failure(ctx, "TLS handshake: " + ec.message());
    }

    {
      core::MutexLock lock(readMu_);
      readLimit_ = options.readLimit;
    }
    // An IPv6 host goes back into brackets, as a Host header writes it.
    std::string hostHeader = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    if (!((url.secure && url.port == "443") || (!url.secure && url.port == "80"))) hostHeader += ":" + url.port;
    websocket::response_type res;
    ec = step(ctx, [&](Waiter& w) {
      ws_.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
      websocket::permessage_deflate pmd;
      pmd.client_enable = false;
      pmd.server_enable = false;
      ws_.set_option(pmd);
      ws_.read_message_max(options.readLimit);
      ws_.binary(true);
      // A pong (or the peer's own ping) is a sign of life like any message.
      ws_.control_callback([this](websocket::frame_type, beast::string_view) { lastArrival_ = core::Clock::now(); });
      ws_.async_handshake(res, hostHeader, url.target, [wp = &w](beast::error_code e) { wp->done(e); });
    });
    if (ec) {
      // Only an answer that was read and declined is a refusal: the stream presets the response to 500
      // before it sends anything, so a link reset or closed before the answer must not read as one.
      if (ec == websocket::error::upgrade_declined) {
        int status = static_cast<int>(res.result_int());
        return core::fail(core::Error::typed(HandshakeRefused{status}, "handshake refused with HTTP " + std::to_string(status)));
      }
      return failure(ctx, "WebSocket handshake: " + ec.message());
    }
    // A context that ended as the last step completed has closed the link all the same: a dial must not
    // hand out a link that is already closed.
    if (auto err = ctx.err()) return core::fail(*err);
    asio::post(ioc_, [this, liveness = options.liveness] { startWatch(liveness); });
    return {};
  }

  void setReadLimit(uint64_t bytes) override {
    {
      core::MutexLock lock(readMu_);
      readLimit_ = bytes;
    }
    asio::post(ioc_, [this, bytes] { ws_.read_message_max(bytes); });
  }

  // Messages are read ahead on the I/O thread, up to kInboxBytes, so that a stream of messages flows
  // without a round trip between the threads for each one.
  core::Result<Message> read(const core::Context& ctx) override {
    // The context's end closes the link, which ends the read loop with an error.
    auto reg = ctx.onDone([this] {
      { core::MutexLock lock(readMu_); }
      readReady_.notify_all();
      closeNow();
    });
    core::MutexLock lock(readMu_);
    for (;;) {
      if (!inbox_.empty()) {
        Message m = std::move(inbox_.front());
        inbox_.pop_front();
        inboxBytes_ -= m.data.size();
        startReading();
        return m;
      }
      if (readError_) {
        if (auto err = ctx.err()) return core::fail(*err);
        return core::fail(*readError_);
      }
      if (auto err = ctx.err()) return core::fail(*err);
      startReading();
      readReady_.wait(lock.native());
    }
  }

  core::Result<void> write(const core::Context& ctx, std::string_view data, bool binary) override {
    std::lock_guard lock(writeMu_);
    beast::error_code ec = step(ctx, [&](Waiter& w) {
      ws_.binary(binary);
      ws_.async_write(asio::buffer(data.data(), data.size()), [wp = &w](beast::error_code e, std::size_t) { wp->done(e); });
    });
    if (ec) return failure(ctx, "websocket write: " + ec.message());
    return {};
  }

  // Starts the read loop unless it runs, has failed, or the inbox is full.
  void startReading() REQUIRES(readMu_) {
    if (reading_ || readError_ || inboxBytes_ >= kInboxBytes) return;
    reading_ = true;
    asio::post(ioc_, [this] { readNext(); });
  }

  // Frames already in the transport's buffer would still decode after the socket is closed: a closed
  // link's reads end even so. On the I/O thread.
  void endIfClosed(beast::error_code& ec) const {
    if (closed_ && !ec) ec = asio::error::operation_aborted;
  }

  // Records why reading ended. On the I/O thread.
  void failReading(beast::error_code ec) REQUIRES(readMu_) {
    if (silent_) {
      readError_ = linkSilent();
    } else if (ec == websocket::error::closed) {
      int code = static_cast<int>(ws_.reason().code);
      readError_ = core::Error::typed(PeerClosed{code}, "websocket closed with status " + std::to_string(code));
    } else {
      readError_ = core::Error("websocket read: " + ec.message());
    }
  }

  // Starts the stream's read loop unless it runs, has failed, or the ring is full.
  void startStreamReading() REQUIRES(readMu_) {
    if (reading_ || readError_ || ringSize_ + ringPartial_ == ringCapacity_) return;
    reading_ = true;
    asio::post(ioc_, [this] { readStream(); });
  }

  // Reads into the ring's free space after its last byte, then again while there is room. On the I/O
  // thread; the reader only ever moves the ring's head, so that space stays free while the read runs.
  // A message's bytes become readable only once it has arrived whole, so nothing of a message that breaks
  // the read limit (or is text) is passed on.
  void readStream() {
    std::size_t tail, room;
    {
      core::MutexLock lock(readMu_);
      tail = (ringHead_ + ringSize_ + ringPartial_) % ringCapacity_;
      room = tail < ringHead_ ? ringHead_ - tail : ringCapacity_ - tail;
    }
    ws_.async_read_some(asio::buffer(ring_.get() + tail, room), [this](beast::error_code ec, std::size_t n) {
      endIfClosed(ec);
      if (!ec) lastArrival_ = core::Clock::now();
      core::MutexLock lock(readMu_);
      if (ec) {
        failReading(ec);
      } else if (!ws_.got_binary()) {
        readError_ = core::Error("text message on a binary stream");
      } else {
        ringPartial_ += n;
        if (ws_.is_message_done()) {
          ringSize_ += ringPartial_;
          ringPartial_ = 0;
        } else if (ringPartial_ == ringCapacity_) {
          readError_ = core::Error("websocket message larger than the stream buffer");
        }
      }
      bool more = !readError_ && ringSize_ + ringPartial_ < ringCapacity_;
      reading_ = more;
      lock.unlock();
      readReady_.notify_all();
      if (more) readStream();
    });
  }

  // One message into the inbox, then the next while there is room. On the I/O thread.
  void readNext() {
    readBuffer_.clear();
    if (readBuffer_.capacity() < kReadChunk) readBuffer_.reserve(kReadChunk);
    readMore();
  }

  // The rest of the message that readNext began, a piece at a time: each piece is a sign of life, so a
  // large message arriving slowly does not read as a silent peer.
  void readMore() {
    ws_.async_read_some(readBuffer_, kReadChunk, [this](beast::error_code ec, std::size_t) {
      endIfClosed(ec);
      if (!ec) {
        lastArrival_ = core::Clock::now();
        if (!ws_.is_message_done()) return readMore();
      }
      core::MutexLock lock(readMu_);
      if (ec) {
        failReading(ec);
      } else {
        inboxBytes_ += readBuffer_.size();
        inbox_.push_back(Message{ws_.got_binary(), beast::buffers_to_string(readBuffer_.data())});
      }
      reading_ = false;
      lock.unlock();
      readReady_.notify_all();
      lock.lock();
      startReading();
    });
  }

  // A link read as a byte stream skips messages altogether: payload bytes are read straight into a ring,
  // and the reader sends them on from there, so no byte is copied in user space and nothing is allocated
  // per message. A link is read either by messages or as a stream, never both.
  core::Result<std::string_view> peekStream(const core::Context& ctx) override {
    auto reg = ctx.onDone([this] {
      { core::MutexLock lock(readMu_); }
      readReady_.notify_all();
      closeNow();
    });
    core::MutexLock lock(readMu_);
    if (!ring_) {
      // Room for two whole messages at the limit, so that one can arrive while the other is sent on; a
      // message larger than the ring (no limit, or one above its largest size) ends the stream.
      ringCapacity_ = std::max<std::size_t>(streamRingFloor_, 2 * std::min<uint64_t>(readLimit_, kStreamRingMax / 2));
      ring_.reset(new char[ringCapacity_]);
    }
    for (;;) {
      if (ringSize_ > 0) return std::string_view(ring_.get() + ringHead_, std::min(ringSize_, ringCapacity_ - ringHead_));
      if (readError_) {
        if (auto err = ctx.err()) return core::fail(*err);
        return core::fail(*readError_);
      }
      if (auto err = ctx.err()) return core::fail(*err);
      startStreamReading();
      readReady_.wait(lock.native());
    }
  }

  void consumeStream(std::size_t n) override {
    core::MutexLock lock(readMu_);
    ringHead_ = (ringHead_ + n) % ringCapacity_;
    ringSize_ -= n;
    startStreamReading();
  }

  void closeNow() override {
    asio::post(ioc_, [this] { end(); });
  }

 private:
  // Resolves the URL's host and connects the TCP stream beneath to it.
  core::Result<void> connect(const core::Context& ctx, const ParsedURL& url) {
    // Resolve and connect. An address needs no resolving: asking the resolver anyway would start a
    // thread of its own for each link (a loopback coordinator's address, say).
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    beast::error_code ec;
    auto address = asio::ip::make_address(url.host, ec);
    unsigned port = 0;
    auto [end, parsed] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
    if (!ec && parsed == std::errc() && end == url.port.data() + url.port.size() && port <= 65535) {
      endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, static_cast<unsigned short>(port)),
                                                      url.host, url.port);
    } else {
      ec = step(ctx, [&](Waiter& w) {
        resolver.async_resolve(url.host, url.port, [&, wp = &w](beast::error_code e, tcp::resolver::results_type r) {
          endpoints = std::move(r);
          wp->done(e);
        });
      }, [&] { resolver.cancel(); });
      if (ec) return failure(ctx, "resolve " + url.host + ": " + ec.message());
    }
    // Everything below touches the stream on its I/O thread, settings included: a context that ends
    // mid-handshake closes the socket there, and must not race a setting made from this thread.
    std::vector<tcp::endpoint> targets;
    for (const auto& entry : endpoints) targets.push_back(entry.endpoint());
    ec = step(ctx, [&](Waiter& w) { connectFrom(targets, 0, w, asio::error::host_not_found); });
    if (ec) return failure(ctx, "connect " + url.host + ":" + url.port + ": " + ec.message());
    // A message goes out at once: the peer's delayed acknowledgement must not hold back a small message
    // that follows another (a reply's size and its payload, say).
    ec = step(ctx, [&](Waiter& w) {
      beast::error_code e;
      beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), e);
      w.done(e);
    });
    if (ec) return failure(ctx, "set TCP_NODELAY: " + ec.message());
    // The system notices a vanished peer by itself too, also while a write waits for room.
    ec = step(ctx, [&](Waiter& w) {
      platform::setKeepAlive(static_cast<platform::NativeHandle>(beast::get_lowest_layer(ws_).socket().native_handle()));
      w.done({});
    });
    if (ec) return failure(ctx, "set TCP keepalive: " + ec.message());
    return {};
  }

  // Connects to the first of `targets`, from `next` on, that accepts, and reports the last failure when
  // none does. Each attempt has a fresh socket from the platform layer, which no child inherits (Asio's
  // own connect would create one that children do). On the I/O thread.
  void connectFrom(const std::vector<tcp::endpoint>& targets, std::size_t next, Waiter& w, beast::error_code last) {
    if (closed_) return w.done(asio::error::operation_aborted);
    if (next >= targets.size()) return w.done(last);
    auto& stream = beast::get_lowest_layer(ws_);
    if (auto opened = openUninherited(stream.socket(), targets[next].protocol())) return connectFrom(targets, next + 1, w, opened);
    stream.async_connect(targets[next], [this, &targets, next, wp = &w](beast::error_code e) {
      if (!e) return wp->done(e);
      connectFrom(targets, next + 1, *wp, e);
    });
  }

  // Closes the link at once. On the I/O thread.
  void end() {
    closed_ = true;
    watch_.cancel();
    if constexpr (kOverTCP) {
      abortSocket(beast::get_lowest_layer(ws_).socket());
    } else {
      beast::get_lowest_layer(ws_).close();
    }
  }

  // The watch for a silent peer (net::Liveness), from the end of the handshake on. On the I/O thread.
  void startWatch(Liveness liveness) {
    if (closed_ || liveness.pingAfter.count() <= 0 || liveness.silenceLimit.count() <= 0) return;
    liveness_ = liveness;
    watching_ = true;
    lastArrival_ = core::Clock::now();
    checkSilence();
  }

  // Pings once the link has been quiet for pingAfter, ends it once quiet for silenceLimit, and sets the
  // timer for the next of these moments. While nobody waits to read, nothing is read, pongs included, so
  // the quiet starts again when reading does.
  void checkSilence() {
    if (closed_) return;
    auto now = core::Clock::now();
    bool waiting;
    {
      core::MutexLock lock(readMu_);
      waiting = reading_;
    }
    if (!waiting) lastArrival_ = now;
    if (now - lastArrival_ >= liveness_.silenceLimit) {
      silent_ = true;
      end();
      return;
    }
    bool pinged = pinging_ || (lastPing_ && *lastPing_ >= lastArrival_);
    if (!pinged && now - lastArrival_ >= liveness_.pingAfter && !pinging_) {
      pinging_ = true;
      lastPing_ = now;
      pinged = true;
      ws_.async_ping({}, [this](beast::error_code) { pinging_ = false; });
    }
    watch_.expires_at(lastArrival_ + (pinged ? liveness_.silenceLimit : liveness_.pingAfter));
    watch_.async_wait([this](beast::error_code ec) {
      if (!ec) checkSilence();
    });
  }

  // After a wake from sleep the peer may be gone though nothing said so, and the quiet measured before
  // the sleep means nothing: ping at once and give the peer the time a ping normally gets to answer
  // (silenceLimit - pingAfter), as if the link had just been quiet for pingAfter. On the I/O thread.
  void checkNow() {
    if (closed_ || !watching_) return;
    lastArrival_ = core::Clock::now() - liveness_.pingAfter;
    lastPing_.reset();
    checkSilence();
  }

  // Starts `start` on the I/O thread and waits for its completion; the context's end closes the link.
  beast::error_code step(const core::Context& ctx, const std::function<void(Waiter&)>& start,
                         const std::function<void()>& cancelExtra = {}) {
    Waiter w;
    asio::post(ioc_, [&] { start(w); });
    beast::error_code ec = w.wait(ctx, [&] {
      if (cancelExtra) asio::post(ioc_, cancelExtra);
      closeNow();
    });
    return ec;
  }

  std::unexpected<core::Error> failure(const core::Context& ctx, std::string text) {
    if (auto err = ctx.err()) return core::fail(*err);
    return core::fail(std::move(text));
  }

  std::shared_ptr<void> keepAlive_;
  std::size_t streamRingFloor_;
  asio::io_context ioc_;
  bool closed_ = false;  // the I/O thread's: closeNow ran

  // The silence watch's state, all the I/O thread's.
  Liveness liveness_;
  bool watching_ = false;                        // startWatch ran with a watch turned on
  asio::steady_timer watch_{ioc_};
  core::Clock::time_point lastArrival_;         // the last byte or control frame from the peer
  std::optional<core::Clock::time_point> lastPing_;
  bool pinging_ = false;                         // a ping is being written
  bool silent_ = false;                          // the watch ended the link
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  websocket::stream<ReadBuffered<Transport>> ws_;
  std::mutex writeMu_;  // one writer at a time on the stream; it guards nothing but the turn

  // The read loop's state. The buffer is the I/O thread's; its capacity carries over between messages, so
  // a large message arrives in a few large socket reads.
  static constexpr std::size_t kInboxBytes = 1 << 20;
  static constexpr std::size_t kReadChunk = 64 * 1024;
  beast::flat_buffer readBuffer_;
  core::Mutex readMu_;  // guards the inbox and the read loop's state below
  std::condition_variable readReady_;
  std::deque<Message> inbox_ GUARDED_BY(readMu_);
  std::size_t inboxBytes_ GUARDED_BY(readMu_) = 0;
  bool reading_ GUARDED_BY(readMu_) = false;
  std::optional<core::Error> readError_ GUARDED_BY(readMu_);
  // The byte stream's ring: ringSize_ readable bytes from ringHead_ on, then ringPartial_ bytes of a
  // message still arriving, wrapping around.
  static constexpr std::size_t kStreamRingMax = 64 << 20;
  // Made once, under readMu_, by the first peekStream; the I/O thread writes into its free space unlocked.
  std::unique_ptr<char[]> ring_;
  std::size_t ringCapacity_ GUARDED_BY(readMu_) = 0;
  std::size_t ringHead_ GUARDED_BY(readMu_) = 0;
  std::size_t ringSize_ GUARDED_BY(readMu_) = 0;
  std::size_t ringPartial_ GUARDED_BY(readMu_) = 0;
  uint64_t readLimit_ GUARDED_BY(readMu_) = 0;  // the limit set last, for sizing the ring
  core::Event ioStopped_;  // the I/O loop has returned
  std::optional<core::Subscription<core::Resumes>> resumed_;  // checkNow() on each wake from sleep
};

}  // namespace wslink
}  // namespace net
