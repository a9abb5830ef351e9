// Reads built on each system's readSome (posix/, windows/).
#include "platform/io.h"

namespace platform {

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

}  // namespace platform
