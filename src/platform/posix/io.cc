#include "platform/io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/signals.h"
#include "platform/system_error.h"

namespace platform {

core::Result<std::size_t> readSome(NativeHandle fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::fail(lastSystemError("read"));
  }
}

namespace {

// Writes all of `data`, with send (whose MSG_NOSIGNAL turns a departed peer into EPIPE without SIGPIPE)
// while `socket` holds, and with write once send reports that the handle is not a socket. `brokenPipe`
// tells whether a failure was a departed reader.
core::Result<void> writeLoop(NativeHandle fd, std::string_view data, bool socket, bool& brokenPipe) {
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      brokenPipe = errno == EPIPE;
      return core::fail(lastSystemError("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

core::Result<void> writeAll(NativeHandle fd, std::string_view data) {
  bool brokenPipe = false;
  return writeLoop(fd, data, true, brokenPipe);
}

core::Result<void> writePipe(NativeHandle fd, std::string_view data) {
  bool brokenPipe = false;
  // Holding the signal back costs two calls to the system, as much as the write itself.
  if (brokenPipesIgnored()) return writeLoop(fd, data, false, brokenPipe);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  bool wasBlocked = sigismember(&old, SIGPIPE) == 1;
  auto written = writeLoop(fd, data, false, brokenPipe);
  if (!wasBlocked) {
    // The failed write left the signal pending on this thread; taking it keeps it from being delivered
    // (and ending the process) once the mask is restored.
    if (brokenPipe) {
      const timespec now{};
      while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return written;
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
