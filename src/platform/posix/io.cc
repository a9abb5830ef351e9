#include "platform/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/system_error.h"

namespace platform {

core::Result<std::size_t> readSome(NativeHandle fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::fail(lastSystemError("read"));
  }
}

core::Result<void> readFull(NativeHandle fd, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = readSome(fd, buf.subspan(got));
    if (!n) return core::fail(n.error());
    if (*n == 0) return core::fail("read: unexpected end of file");
    got += *n;
  }
  return {};
}

core::Result<void> writeAll(NativeHandle fd, std::string_view data) {
  // Sockets are written with send, whose MSG_NOSIGNAL turns a departed peer into EPIPE without SIGPIPE;
  // anything else (files, pipes) falls back to write once send reports it is not a socket.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return core::fail(lastSystemError("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void adviseSequential(NativeHandle fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

core::Result<void> setNonBlocking(NativeHandle fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return core::fail(lastSystemError("fcntl"));
  return {};
}

core::Result<std::optional<std::size_t>> readAvailable(NativeHandle fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return core::fail(lastSystemError("read"));
  }
}

core::Result<UniqueFd> makeWakeEvent() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC));
  if (!fd.valid()) return core::fail(lastSystemError("eventfd"));
  return fd;
}

void signalWake(NativeHandle wake) {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake, &one, sizeof one);
  (void)ignored;
}

Readiness waitReadable(NativeHandle fd, NativeHandle wake) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Readiness::failed;
    }
    if (fds[1].revents != 0) return Readiness::woken;
    return Readiness::readable;
  }
}

void redirectToNull(NativeHandle fd) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup3(null, fd, O_CLOEXEC);
  ::close(null);
}

}  // namespace platform
