// A WebSocket server's side in memory, as the transport of a client link (net/websocket_link.h): it
// takes the client's upgrade request, answers it with 101 and the accept value for the client's key,
// then hands out the given frame bytes in pieces of a fixed size (the answer whole) and ends the stream.
// Whatever the client writes after its request (a close frame, say) is dropped.
//
// Contract: an Asio AsyncStream whose operations complete through the executor it was built with.
// Errors: reads end with eof once everything is handed out, and every operation after close() ends with
// operation_aborted. Thread-safety: none; the link uses its transport from its I/O thread only.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace fuzzsupport {

class WebSocketPeer {
 public:
  using executor_type = boost::asio::any_io_executor;

  // `piece` is the most bytes one read hands out; 0 means no limit.
  WebSocketPeer(boost::asio::io_context& ioc, std::string frames, std::size_t piece)
      : executor_(ioc.get_executor()), frames_(std::move(frames)), piece_(piece) {}

  executor_type get_executor() const { return executor_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const Buffers& into) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (closed_) {
            ec = boost::asio::error::operation_aborted;
          } else if (at_ == outgoing_.size()) {
            ec = boost::asio::error::eof;
          } else {
            std::size_t most = outgoing_.size() - at_;
            // The answer is the peer's own text and goes out whole: pieces are for the fuzzed frames, and
            // handing the answer out a byte at a time cost a fifth of each run.
            if (piece_ > 0) most = at_ < answerSize_ ? answerSize_ - at_ : std::min(most, piece_);
            n = boost::asio::buffer_copy(into, boost::asio::buffer(outgoing_.data() + at_, most));
            at_ += n;
          }
          complete(std::move(h), ec, n);
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const Buffers& from) {
          boost::system::error_code ec;
          std::size_t n = boost::asio::buffer_size(from);
          if (closed_) {
            ec = boost::asio::error::operation_aborted;
            n = 0;
          } else if (!answered_) {
            std::string bytes(n, '\0');
            boost::asio::buffer_copy(boost::asio::buffer(bytes), from);
            request_ += bytes;
            if (request_.find("\r\n\r\n") != std::string::npos) answer();
          }
          complete(std::move(h), ec, n);
        },
        handler, buffers);
  }

  void close() { closed_ = true; }

 private:
  template <class Handler>
  void complete(Handler&& h, boost::system::error_code ec, std::size_t n) {
    boost::asio::post(executor_, boost::beast::bind_front_handler(std::forward<Handler>(h), ec, n));
  }

  // The upgrade's answer, then the frames.
  void answer() {
    answered_ = true;
    std::string key;
    for (std::string_view name : {"Sec-WebSocket-Key: ", "sec-websocket-key: "}) {
      if (auto at = request_.find(name); at != std::string::npos) {
        auto start = at + name.size();
        key = request_.substr(start, request_.find("\r\n", start) - start);
      }
    }
    outgoing_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + acceptValue(key) + "\r\n\r\n";
    answerSize_ = outgoing_.size();
    outgoing_ += frames_;
  }

  static std::string acceptValue(const std::string& key) {
    std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  }

  executor_type executor_;
  std::string frames_;
  std::size_t piece_;
  std::string request_, outgoing_;
  std::size_t at_ = 0, answerSize_ = 0;
  bool answered_ = false;
  bool closed_ = false;
};

// Ending a link over the peer, at once or by its closing handshake: Beast finds these by
// argument-dependent lookup.
inline void beast_close_socket(WebSocketPeer& peer) { peer.close(); }

inline void teardown(boost::beast::role_type, WebSocketPeer& peer, boost::system::error_code& ec) {
  peer.close();
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, WebSocketPeer& peer, Handler&& handler) {
  peer.close();
  boost::asio::post(peer.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}

}  // namespace fuzzsupport
