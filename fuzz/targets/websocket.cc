// WebSocket message assembly on the client link: a loopback peer accepts the upgrade, then sends the
// input as raw frame bytes and half-closes. The first byte chooses how the link is read: by whole
// messages, or as the byte stream the tunnel reads. The peer is one thread for the whole run, handed each
// input in turn: a thread started per input cost more than the link itself.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/io.h"
#include "core/context.h"
#include "core/sync.h"
#include "net/tcp.h"
#include "net/websocket.h"
#include "support/fuzz_input.h"

namespace {

// The Sec-WebSocket-Accept value for a client's key.
std::string acceptValue(const std::string& key) {
  std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Accepts one connection, answers its upgrade, sends `frames` and reads until the client is gone.
void peer(int listener, std::string_view frames) {
  platform::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) return;
  // The frames must not wait behind the upgrade's answer for the client's delayed acknowledgement.
  int on = 1;
  ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(conn.get(), buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string key;
  for (std::string_view name : {"Sec-WebSocket-Key: ", "sec-websocket-key: "}) {
    if (auto at = request.find(name); at != std::string::npos) {
      auto start = at + name.size();
      key = request.substr(start, request.find("\r\n", start) - start);
    }
  }
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + acceptValue(key) + "\r\n\r\n";
  if (!platform::writeAll(conn.get(), reply)) return;
  (void)platform::writeAll(conn.get(), frames);
  ::shutdown(conn.get(), SHUT_WR);
  while (::read(conn.get(), buf, sizeof buf) > 0) {
  }
}

// The peer's thread, serving one connection per input it is handed.
class Peer {
 public:
  explicit Peer(int listener)
      : thread_([this, listener] {
          while (auto frames = inputs_.receive()) {
            peer(listener, *frames);
            served_.trySend(true);
          }
        }) {}
  // Serves the next connection with `frames`; finished() waits until it is done.
  void serve(std::string frames) { inputs_.trySend(std::move(frames)); }
  void finished() { served_.receive(); }

 private:
  core::Channel<std::string> inputs_{1};
  core::Channel<bool> served_{1};
  std::jthread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static auto listener = [] {
    auto l = net::listenLoopback(4);
    if (!l) std::abort();
    return std::move(*l);
  }();
  // Never destroyed: the process ends right after the run, with the thread waiting for its next input.
  static Peer& server = *new Peer(listener.fd.get());
  if (size == 0) return 0;
  bool asStream = data[0] & 1;
  server.serve(std::string(fuzzsupport::text(data + 1, size - 1)));

  // No deadline of its own: a link that hangs is a finding (libFuzzer's -timeout), and a deadline would keep
  // its context's memory in the timer's queue past the run, which makes libFuzzer scan for leaks after
  // every run.
  auto ctx = core::withCancel(core::Context::background());
  net::DialOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(listener.port) + "/fuzz";
  options.readLimit = 1 << 16;
  auto ws = net::WebSocket::dial(ctx.ctx, options);
  if (!ws) std::abort();
  if (asStream) {
    net::WebSocketByteStream stream(**ws, ctx.ctx);
    char buf[512];
    while (stream.read(buf)) {
    }
  } else {
    while ((*ws)->read(ctx.ctx)) {
    }
  }
  (*ws)->closeNow();
  ws->reset();
  server.finished();
  return 0;
}
