/*
 * Sends one prepared request over a fresh TCP connection, collects the raw reply and reads the
 * status code out of it. The calling thread reads while a second one writes. Both use the handle
 * that fd owns, so the writer is joined before fd goes.
 */
#include "support/raw_http.h"

#include <stdexcept>
#include <thread>

#include "core/context.h"
#include "net/tcp.h"
#include "platform/io.h"
#include "platform/socket.h"
#include "support/socket_io.h"

namespace testsupport {

std::string rawExchange(const std::string& address, const std::string& request, std::chrono::milliseconds bound) {
  auto hostPort = net::splitHostPort(address);
  if (!hostPort) throw std::runtime_error(hostPort.error().message());
  auto fd = net::dialTCP(core::Context::background(), hostPort->first, hostPort->second, std::chrono::seconds(5));
  if (!fd) throw std::runtime_error(fd.error().message());
  platform::NativeHandle sock = fd->get();
  std::jthread writer([sock, &request] {
    if (platform::writeAll(sock, request)) shutdownWrite(sock);
  });
  std::string reply;
  // Counted from here, so the time spent dialling, up to five seconds, is not part of `bound`.
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!readableWithin(sock, left)) break;
    char buf[4096];
    auto n = platform::readSome(sock, buf);
    if (!n || *n == 0) break;
    reply.append(buf, *n);
  }
  // A writer still blocked on a server that stopped reading is released by closing our side.
  platform::shutdownSocket(sock);
  // Assigning an empty jthread joins the writer, which still uses sock and request. Without the
  // shutdown first, the join could wait on a blocked write.
  writer = {};
  return reply;
}

int rawStatus(const std::string& reply) {
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
  int status = 0;
  // In "HTTP/1.1 404" the digits sit at 9 to 11, and status grows 4, 40, 404.
  for (std::size_t i = 9; i < 12; ++i) {
    if (reply[i] < '0' || reply[i] > '9') return 0;
    status = status * 10 + (reply[i] - '0');
  }
  return status;
}

}  // namespace testsupport
