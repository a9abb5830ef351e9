#include "support/raw_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "core/context.h"
#include "net/tcp.h"
#include "platform/io.h"

namespace testsupport {

std::string rawExchange(const std::string& address, const std::string& request, std::chrono::milliseconds bound) {
  auto hostPort = net::splitHostPort(address);
  if (!hostPort) throw std::runtime_error(hostPort.error().message());
  auto fd = net::dialTCP(core::Context::background(), hostPort->first, hostPort->second, std::chrono::seconds(5));
  if (!fd) throw std::runtime_error(fd.error().message());
  int sock = fd->get();
  std::jthread writer([sock, &request] {
    if (platform::writeAll(sock, request)) shutdown(sock, SHUT_WR);
  });
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(sock, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // A writer still blocked on a server that stopped reading is released by closing our side.
  shutdown(sock, SHUT_RDWR);
  writer = {};
  return reply;
}

int rawStatus(const std::string& reply) {
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (reply[i] < '0' || reply[i] > '9') return 0;
    status = status * 10 + (reply[i] - '0');
  }
  return status;
}

}  // namespace testsupport
