/*
 * Moves exact byte counts over descriptors and memory, where a single call may transfer less than
 * asked. readFull and writeFull loop over the ByteReader and ByteWriter interfaces, whose
 * implementations here make one transfer per call. A count of zero ends both loops: for a reader
 * it is the end of the stream, for a writer a refusal.
 */
#include "residentclient/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace residentclient {

const core::Error& endOfStream() {
  static const core::Error err("EOF");
  return err;
}

const core::Error& unexpectedEnd() {
  static const core::Error err("unexpected EOF");
  return err;
}

const core::Error& shortWrite() {
  static const core::Error err("short write");
  return err;
}

core::Result<void> readFull(ByteReader& in, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = in.read(buf + got, n - got);
    if (!r) return core::fail(r.error());
    // With n = 8, an end at got = 0 gives endOfStream() and one at got = 3 gives unexpectedEnd();
    // n = 0 succeeds without a read.
    if (*r == 0) return core::fail(got == 0 ? endOfStream() : unexpectedEnd());
    got += *r;
  }
  return {};
}

core::Result<void> writeFull(ByteWriter& out, std::string_view bytes) {
  while (!bytes.empty()) {
    auto r = out.write(bytes.data(), bytes.size());
    if (!r) return core::fail(r.error());
    if (*r == 0) return core::fail(shortWrite());
    bytes.remove_prefix(std::min(*r, bytes.size()));
  }
  return {};
}

core::Result<std::size_t> fdReader::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    // A call interrupted by a signal before it moved a byte is no failure, so it is repeated.
    if (errno != EINTR) return core::fail(std::string("read: ") + std::strerror(errno));
  }
}

core::Result<std::size_t> fdWriter::write(const char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::write(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return core::fail(std::string("write: ") + std::strerror(errno));
  }
}

core::Result<std::size_t> memoryReader::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, rest_.size());
  std::memcpy(buf, rest_.data(), k);
  rest_.remove_prefix(k);
  return k;
}

}  // namespace residentclient
