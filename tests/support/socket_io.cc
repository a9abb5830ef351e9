/*
 * Loopback TCP helpers that give tests bounded waits and control over how a connection ends. Each
 * timed wait turns its timeout into a steady-clock deadline and ends up in one poll loop, which
 * hides the differences between WSAPoll and poll. Accepting, exact reads and the check for a
 * closed peer first wait there and then make a call that should find something ready. Failures
 * come back as an empty descriptor, an empty optional, false or -1, without the reason.
 */
#include "support/socket_io.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include <algorithm>
#include <vector>

#include "core/context.h"
#include "platform/io.h"
#include "platform/socket.h"

namespace testsupport {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
Socket sys(platform::NativeHandle h) { return static_cast<SOCKET>(h); }
int pollSockets(WSAPOLLFD* fds, ULONG n, int ms) { return WSAPoll(fds, n, ms); }
using PollFd = WSAPOLLFD;
constexpr int kShutWrite = SD_SEND;
bool interrupted() { return false; }
#else
using Socket = int;
Socket sys(platform::NativeHandle h) { return h; }
int pollSockets(pollfd* fds, nfds_t n, int ms) { return ::poll(fds, n, ms); }
using PollFd = pollfd;
constexpr int kShutWrite = SHUT_WR;
bool interrupted() { return errno == EINTR; }
#endif

// Returns the position in `socks` of the first ready socket, or -1 on timeout or a poll error.
// When several are ready at once, list order decides: with the second and third ready, the result
// is 1.
int readableAmong(std::initializer_list<platform::NativeHandle> socks, std::chrono::steady_clock::time_point deadline) {
  std::vector<PollFd> fds;
  for (auto sock : socks) {
    PollFd p{};
    p.fd = sys(sock);
    p.events = POLLIN;
    fds.push_back(p);
  }
  for (;;) {
    // Recomputed on each round, so an interrupted poll does not lengthen the wait. A deadline
    // already past gives 0, which still checks once; a negative timeout would make poll wait
    // without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int r = pollSockets(fds.data(), static_cast<unsigned>(fds.size()), static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // Hang-ups and errors count as well as POLLIN, since a read then returns at once and tells
        // the caller what happened.
        if (fds[i].revents != 0) return static_cast<int>(i);
      }
    }
    if (r <= 0 && (r == 0 || !interrupted())) return -1;
  }
}

bool readableBy(platform::NativeHandle sock, std::chrono::steady_clock::time_point deadline) {
  return readableAmong({sock}, deadline) == 0;
}

}  // namespace

platform::UniqueFd listenLoopbackAt(uint16_t port, int backlog) {
#ifdef _WIN32
  Socket s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {};
  BOOL exclusive = TRUE;  // nobody else may bind the port beside it
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#else
  Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  int reuse = 1;  // a port just left by an earlier run is free again at once
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
#endif
  // Owned from here on, so the early return below needs no close of its own.
  platform::UniqueFd fd(static_cast<platform::NativeHandle>(s));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0) return {};
  return fd;
}

platform::UniqueFd dialLoopback(uint16_t port) {
  auto fd = platform::dialTCP(core::Context::background(), "127.0.0.1", port, std::chrono::seconds(5));
  return fd ? std::move(*fd) : platform::UniqueFd();
}

platform::UniqueFd acceptWithin(platform::NativeHandle listener, std::chrono::milliseconds timeout) {
  if (!readableWithin(listener, timeout)) return {};
#ifdef _WIN32
  // Children are given an explicit list of handles, so the connection never reaches one.
  Socket s = ::accept(sys(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return {};
#else
  // Children started meanwhile by other threads must not hold the connection open.
  Socket s = ::accept4(sys(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) return {};
#endif
  return platform::UniqueFd(static_cast<platform::NativeHandle>(s));
}

bool readableWithin(platform::NativeHandle sock, std::chrono::milliseconds timeout) {
  return readableBy(sock, std::chrono::steady_clock::now() + timeout);
}

int firstReadable(std::initializer_list<platform::NativeHandle> socks, std::chrono::milliseconds timeout) {
  return readableAmong(socks, std::chrono::steady_clock::now() + timeout);
}

bool sendAll(platform::NativeHandle sock, std::string_view bytes) { return platform::writeAll(sock, bytes).has_value(); }

// One deadline covers the whole read, however many pieces arrive. On timeout, error or early end
// of stream the bytes already taken are lost to the caller; `n` of 0 succeeds without touching the
// socket.
std::optional<std::string> readExact(platform::NativeHandle sock, std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    if (!readableBy(sock, deadline)) return std::nullopt;
    // Capped at what is still missing, so bytes after the first `n` stay in the socket for the
    // next read: for 70000, a full first read of 65536 leaves a request for 4464.
    auto got = platform::readSome(sock, std::span(buf, std::min(sizeof buf, n - out.size())));
    if (!got || *got == 0) return std::nullopt;
    out.append(buf, *got);
  }
  return out;
}

// Silence until the timeout gives false. Pending data also gives false and costs the stream one
// byte, while a failed read, such as after a reset, counts as closed.
bool peerClosed(platform::NativeHandle sock, std::chrono::milliseconds timeout) {
  if (!readableWithin(sock, timeout)) return false;
  char c;
  auto got = platform::readSome(sock, std::span(&c, 1));
  return !got || *got == 0;
}

void shutdownWrite(platform::NativeHandle sock) { ::shutdown(sys(sock), kShutWrite); }

// A zero linger time makes closing the socket drop unsent data and send a reset instead of the
// usual orderly end.
void resetOnClose(platform::NativeHandle sock) {
  linger now{};
  now.l_onoff = 1;
  now.l_linger = 0;
  ::setsockopt(sys(sock), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
}

}  // namespace testsupport
