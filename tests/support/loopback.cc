/*
 * Makes connected socket pairs for tests and reads back socket settings. loopbackPair listens,
 * dials and accepts on the calling thread, and turns each failed step into an exception. On POSIX
 * systems, loopbackConnections finds descriptors that noDelay and keepAlive can then inspect.
 */
#include "support/loopback.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "net/tcp.h"
#include "support/socket_io.h"

namespace testsupport {

LoopbackPair loopbackPair() {
  auto listener = net::listenLoopback();
  if (!listener) throw std::runtime_error(listener.error().message());
  // Dialling before accepting works on one thread because the kernel completes the connection in
  // the listener's queue.
  platform::UniqueFd near = dialLoopback(listener->port);
  if (!near.valid()) throw std::runtime_error("connect on the loopback interface");
  platform::UniqueFd far = acceptWithin(listener->fd.get(), std::chrono::seconds(5));
  if (!far.valid()) throw std::runtime_error("accept on the loopback interface");
  return {std::move(near), std::move(far)};
}

#ifndef _WIN32
std::vector<int> loopbackConnections(uint16_t port, bool accepted) {
  std::vector<int> fds;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty result instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    // Descriptors that are not IPv4 loopback sockets drop out here. So does a listening socket: it
    // has the wanted local port but no peer, so getpeername fails.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      continue;
    }
    // For a connection from port 50000 to port 8080, the dialled end has peer port 8080 and the
    // accepted end has local port 8080. Ports are stored in network byte order, hence ntohs.
    if (ntohs(accepted ? local.sin_port : peer.sin_port) == port) fds.push_back(fd);
  }
  return fds;
}

bool noDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

std::optional<platform::KeepAlive> keepAlive(int fd) {
  auto option = [fd](int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
  };
  // A failed query yields -1, so it counts as keepalive being off.
  if (option(SOL_SOCKET, SO_KEEPALIVE) <= 0) return std::nullopt;
  return platform::KeepAlive{std::chrono::seconds(option(IPPROTO_TCP, TCP_KEEPIDLE)),
                             std::chrono::seconds(option(IPPROTO_TCP, TCP_KEEPINTVL)), option(IPPROTO_TCP, TCP_KEEPCNT)};
}
#endif

}  // namespace testsupport
