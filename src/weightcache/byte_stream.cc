#include "weightcache/byte_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace weightcache {

const core::Error& endOfStream() {
  static const core::Error err("end of stream");
  return err;
}

const core::Error& unexpectedEndOfStream() {
  static const core::Error err("unexpected end of stream");
  return err;
}

const core::Error& shortWrite() {
  static const core::Error err("short write");
  return err;
}

SocketStream::SocketStream(platform::UniqueFd fd) : fd_(std::move(fd)) {
  // Frame headers go out as small writes between large ones; waiting to merge them only adds latency.
  // A local socket pair has no such option, and the failure is harmless there.
  int on = 1;
  (void)setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

core::Result<std::size_t> SocketStream::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return core::fail(endOfStream());
    if (errno != EINTR) return core::fail(std::string("read: ") + std::strerror(errno));
  }
}

core::Result<void> SocketStream::write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the whole provider.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void SocketStream::close() { (void)::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace weightcache
