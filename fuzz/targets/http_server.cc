// The HTTP server's request parsing: the input is sent as it is over a loopback connection, which is
// then half-closed, and whatever the server answers is read to its end. The handler reads the request
// the way the control API does.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/io.h"
#include "core/context.h"
#include "net/http_server.h"
#include "net/tcp.h"
#include "support/fuzz_input.h"

namespace {

struct Server {
  Server() {
    auto listening = net::HttpServer::listen("127.0.0.1", 0);
    if (!listening) std::abort();
    server = std::move(*listening);
    auto address = net::splitHostPort(server->address());
    if (!address) std::abort();
    port = address->second;
    net::ServerLimits limits;
    limits.readHeaderTimeout = std::chrono::seconds(2);
    limits.readTimeout = std::chrono::seconds(2);
    limits.writeTimeout = std::chrono::seconds(2);
    limits.idleTimeout = std::chrono::seconds(2);
    limits.bodyLimit = 4096;
    thread = std::jthread([this, limits] {
      (void)server->serve(
          [](const net::HttpRequest& req, net::HttpResponse& res) {
            auto type = req.header("Content-Type");
            res.setHeader("Content-Type", "text/plain");
            res.body = req.method + " " + req.path + " " + std::to_string(req.body.size()) +
                       (req.bodyTooLarge ? " too large" : "") + (type ? " typed" : "");
          },
          limits);
    });
  }
  ~Server() {
    server->close();
    thread.join();
  }
  std::unique_ptr<net::HttpServer> server;
  uint16_t port = 0;
  std::jthread thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Never destroyed: tearing a serving server down in the exit handlers races with the library's own
  // statics; the process ends right after anyway.
  static Server& s = *new Server;
  auto fd = net::dialTCP(core::Context::background(), "127.0.0.1", s.port, std::chrono::seconds(2));
  if (!fd) std::abort();
  (void)platform::writeAll(fd->get(), fuzzsupport::text(data, size));
  ::shutdown(fd->get(), SHUT_WR);
  char sink[4096];
  while (::read(fd->get(), sink, sizeof sink) > 0) {
  }
  return 0;
}
