/*
 * Turns raw handle reads, where 0 bytes mean the end, into streams whose end is an error value.
 * Socket and pipe reads both get this from readStream, and MemoryReader returns the same error
 * itself, so readFull can tell a clean end from a cut one whatever the source.
 */
#include "platform/byte_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/io.h"
#include "platform/socket.h"

namespace platform {

const core::Error& endOfStream() {
  static const core::Error err("end of stream");
  return err;
}

const core::Error& unexpectedEndOfStream() {
  static const core::Error err("unexpected end of stream");
  return err;
}

core::Result<void> readFull(ByteReader& in, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = in.read(buf.subspan(got));
    if (!n) {
      // With 8 bytes wanted and 3 read, an end is unexpected; with none read it passes on as
      // endOfStream().
      if (got > 0 && n.error().is(endOfStream())) return core::fail(unexpectedEndOfStream());
      return core::fail(n.error());
    }
    got += *n;
  }
  return {};
}

namespace {

// A handle's read with the stream's contract: the end is an error.
core::Result<std::size_t> readStream(NativeHandle fd, std::span<char> buf) {
  // A read into no space would also give 0 and be mistaken for the end.
  if (buf.empty()) return 0;
  auto n = readSome(fd, buf);
  if (n && *n == 0) return core::fail(endOfStream());
  return n;
}

}  // namespace

SocketStream::SocketStream(UniqueFd fd) : fd_(std::move(fd)) { setNoDelay(fd_.get()); }

core::Result<std::size_t> SocketStream::read(std::span<char> buf) { return readStream(fd_.get(), buf); }

core::Result<void> SocketStream::write(std::string_view data) { return writeAll(fd_.get(), data); }

void SocketStream::close() { shutdownSocket(fd_.get()); }

core::Result<std::size_t> HandleReader::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (begin_ == end_) {
    // Bypassing the buffer keeps the byte order only because nothing is left in it here.
    if (buf.size() >= kBufferBytes) return readStream(fd_, buf);
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
    auto n = readStream(fd_, std::span<char>(buf_.get(), kBufferBytes));
    if (!n) return n;
    begin_ = 0;
    end_ = *n;
  }
  // May return less than asked: with 100 bytes buffered, a read of 4 leaves 96, and a following
  // read of 200 gets those 96 without a system call.
  std::size_t k = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.get() + begin_, k);
  begin_ += k;
  return k;
}

core::Result<void> HandleWriter::write(std::string_view data) { return writePipe(fd_, data); }

core::Result<std::size_t> MemoryReader::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (rest_.empty()) return core::fail(endOfStream());
  std::size_t k = std::min(buf.size(), rest_.size());
  std::memcpy(buf.data(), rest_.data(), k);
  rest_.remove_prefix(k);
  return k;
}

}  // namespace platform
