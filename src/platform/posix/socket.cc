/*
 * Makes IPv4 connections and loopback listeners over POSIX sockets, and sets options on sockets
 * the caller already has. Functions that create a socket hold it in a UniqueFd from the start, so
 * an early error return does not leak it. Sockets are created close-on-exec, and a dialled one is
 * non-blocking only until it has connected. The option setters ignore failure, so a connection
 * goes on without the tuning.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace platform {

namespace {

// For errors that arrive as a value, as from SO_ERROR, and not through errno.
core::Error codeError(const std::string& what, int err) {
  return systemError(what, std::error_code(err, std::generic_category()));
}

}  // namespace

core::Result<UniqueFd> dialTCP(const core::Context& ctx, const std::string& ip, uint16_t port,
                               std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return core::fail("invalid IPv4 address " + ip);
  UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return core::fail(lastSystemError("socket"));

  // The context wakes the wait through a pipe, so cancellation needs no polling.
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return core::fail(lastSystemError("pipe"));
  UniqueFd wakeRead(wake[0]), wakeWrite(wake[1]);
  // Declared after the pipe ends, so it is destroyed before they close; the callback holds only
  // the raw descriptor number.
  auto reg = ctx.onDone([fd = wakeWrite.get()] {
    char b = 1;
    ssize_t ignored = write(fd, &b, 1);
    (void)ignored;
  });

  const std::string target = ip + ":" + std::to_string(port);
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return core::fail(lastSystemError("connect " + target));
    auto deadline = core::Clock::now() + timeout;
    for (;;) {
      if (auto err = ctx.err()) return core::fail(*err);
      // Recomputed each round, so interruptions do not extend the timeout. The cast drops
      // fractions: 0.9 ms left becomes 0 and counts as timed out. The check below also keeps a
      // negative value from poll, which would wait forever.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core::Clock::now());
      if (left.count() <= 0) return core::fail("connect " + target + ": timed out");
      pollfd fds[2] = {{sock.get(), POLLOUT, 0}, {wakeRead.get(), POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return core::fail(lastSystemError("poll"));
      // A wake from the pipe alone does not leave the loop; the next round's ctx.err() reports it.
      if (n > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) break;
    }
    // Poll tells only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return core::fail(codeError("connect " + target, soErr));
  }
  if (auto err = ctx.err()) return core::fail(*err);
  // Back to blocking I/O for the threads that use the connection.
  fcntl(sock.get(), F_SETFL, fcntl(sock.get(), F_GETFL) & ~O_NONBLOCK);
  setNoDelay(sock.get());
  return sock;
}

core::Result<UniqueFd> openStreamSocket(int family) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return core::fail(lastSystemError("socket"));
  return fd;
}

// An invalid UniqueFd returned as success means there is no connection this time, so callers must
// check valid() before use.
core::Result<UniqueFd> acceptConnection(NativeHandle listener) {
  // accept4 marks the connection close-on-exec in the same call: a child started by another thread in
  // between must not receive it.
  UniqueFd fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (fd.valid()) return fd;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) return UniqueFd();
  return core::fail(lastSystemError("accept"));
}

core::Result<LoopbackListener> listenLoopback(int backlog) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return core::fail(lastSystemError("listen tcp 127.0.0.1:0"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind lets the kernel choose one; getsockname then overwrites
  // addr with the chosen port.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd.get(), backlog) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return core::fail(lastSystemError("listen tcp 127.0.0.1:0"));
  }
  return LoopbackListener{std::move(fd), ntohs(addr.sin_port)};
}

void keepFromChildren(NativeHandle socket) { (void)fcntl(socket, F_SETFD, fcntl(socket, F_GETFD) | FD_CLOEXEC); }

void setNoDelay(NativeHandle socket) {
  int on = 1;
  (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Linux counts idle and interval in seconds. With idle 30, interval 10 and count 3, a silent peer
// is given up after about 30 + 3 * 10 = 60 seconds.
void setKeepAlive(NativeHandle socket, const KeepAlive& probes) {
  int on = 1;
  int idle = static_cast<int>(probes.idle.count());
  int interval = static_cast<int>(probes.interval.count());
  int count = probes.count;
  (void)setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Ends both directions but leaves the descriptor open, so its number cannot be reused while
// another thread is still blocked on it.
void shutdownSocket(NativeHandle socket) { (void)::shutdown(socket, SHUT_RDWR); }

}  // namespace platform
