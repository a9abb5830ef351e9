#pragma once

// The one byte-stream abstraction: something bytes are read from (a pipe, a socket, a relayed link,
// bytes in memory), something bytes are written to, and both with a way to end them. Protocol readers
// (frames, relayed RPC commands) are built on these in their own packages.
//
// Contract: read() returns at least one and up to `buf.size()` bytes (none for an empty buffer); the end
// of the stream is the error endOfStream(), any other failure its own error. write() takes all of `data`
// or fails. close() ends the stream at once: blocked and later reads and writes fail; it may be called
// any number of times.
// Thread-safety: one reader and one writer may use a stream at once; close() is safe from any thread.
// MemoryReader belongs to one thread.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"
#include "platform/fd.h"

namespace platform {

// The end of a stream, reported by read once every byte before it has been returned.
const core::Error& endOfStream();            // "end of stream"
// A stream that ended inside something that had to be read whole.
const core::Error& unexpectedEndOfStream();  // "unexpected end of stream"

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual core::Result<std::size_t> read(std::span<char> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual core::Result<void> write(std::string_view data) = 0;
};

class ByteStream : public ByteReader, public ByteWriter {
 public:
  virtual void close() = 0;
};

// Fills `buf` exactly. A stream that ends before the first byte reports its own end (endOfStream()); one
// that ends part of the way is unexpectedEndOfStream(); other errors pass through unchanged.
core::Result<void> readFull(ByteReader& in, std::span<char> buf);

// A connected socket (TCP or a local socket pair) as a byte stream. The socket is released when the
// object goes; close() shuts the connection down so that a read blocked on another thread returns.
class SocketStream final : public ByteStream {
 public:
  // Small writes (frame headers between large bodies) go out at once on TCP sockets.
  explicit SocketStream(UniqueFd fd);

  core::Result<std::size_t> read(std::span<char> buf) override;
  core::Result<void> write(std::string_view data) override;
  void close() override;

 private:
  UniqueFd fd_;
};

// Reads a handle that this object borrows (a pipe end owned elsewhere). Small reads are served from a
// buffer that one call to the system fills as far as bytes are waiting, so that a message read in pieces
// (a length, a header, a body) costs one call, not one per piece; a read at least as large as the buffer
// while it is empty goes straight to the caller's memory. Bytes read ahead stay with the object: keep
// one reader per handle for as long as the handle is read.
class HandleReader final : public ByteReader {
 public:
  explicit HandleReader(NativeHandle fd) : fd_(fd) {}
  core::Result<std::size_t> read(std::span<char> buf) override;

 private:
  static constexpr std::size_t kBufferBytes = 16384;
  NativeHandle fd_;
  std::unique_ptr<char[]> buf_;  // allocated at the first read
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes a pipe or file handle that this object borrows. A departed reader is an error, whatever the
// process does with broken pipes (see writePipe in io.h).
class HandleWriter final : public ByteWriter {
 public:
  explicit HandleWriter(NativeHandle fd) : fd_(fd) {}
  core::Result<void> write(std::string_view data) override;

 private:
  NativeHandle fd_;
};

// Reads bytes in memory, which must outlive the reader.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view bytes) : rest_(bytes) {}
  core::Result<std::size_t> read(std::span<char> buf) override;

 private:
  std::string_view rest_;
};

}  // namespace platform
