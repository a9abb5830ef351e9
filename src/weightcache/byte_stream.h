#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/error.h"
#include "platform/fd.h"

namespace weightcache {

// The end of a stream, reported by read once every byte before it has been returned.
const core::Error& endOfStream();            // "end of stream"
// A stream that ended inside something that had to be read whole.
const core::Error& unexpectedEndOfStream();  // "unexpected end of stream"
// A write that could not take all of its bytes.
const core::Error& shortWrite();             // "short write"

// One side of a connection that the relay reads and writes: the coordinator's link seen as a byte stream,
// or the TCP connection to the local RPC server.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one and up to `buf.size()` bytes (none for an empty buffer); the end of the stream is an
  // error (endOfStream() when it ended normally).
  virtual core::Result<std::size_t> read(std::span<char> buf) = 0;
  // All of `data`, or an error.
  virtual core::Result<void> write(std::string_view data) = 0;
  // Ends the stream at once: blocked and later reads and writes fail. Safe from any thread, any number of
  // times.
  virtual void close() = 0;
};

// A connected socket (TCP or a local socket pair) as a byte stream. The descriptor is released when the
// object goes; close() shuts the connection down so that a read blocked on another thread returns.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(platform::UniqueFd fd);

  core::Result<std::size_t> read(std::span<char> buf) override;
  core::Result<void> write(std::string_view data) override;
  void close() override;

 private:
  platform::UniqueFd fd_;
};

}  // namespace weightcache
