/*
 * Blocking IPv4 helpers that let tests talk to a server on the loopback interface. Both reading
 * functions wait through one deadline check before they touch the socket, so a silent peer costs
 * the timeout and not a hang. Sending has no such limit and blocks while the peer does not read.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace fakestest {

namespace {

bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Checked before poll, which would take a negative timeout as waiting forever. Recomputing the
    // remainder keeps interrupted waits within the original deadline.
    if (left < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace

platform::UniqueFd connectLoopback(uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that ends the test
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> readExact(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    if (!readable(fd, deadline)) return std::nullopt;
    char buf[65536];
    // Never takes bytes beyond n: for 100000, a full first read of 65536 leaves at most 34464.
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

bool peerClosed(int fd, std::chrono::milliseconds timeout) {
  if (!readable(fd, std::chrono::steady_clock::now() + timeout)) return false;
  char c;
  // A reset counts as closed too; if data was waiting, one byte of it is consumed.
  return ::read(fd, &c, 1) <= 0;
}

}  // namespace fakestest
