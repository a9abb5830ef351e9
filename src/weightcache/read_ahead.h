#pragma once

// Reading a stream ahead of its consumer on a thread of its own (net::startLoop(), held for the reader's
// lifetime), so that a relay's client keeps sending while the relay writes elsewhere. Memory stays
// bounded (aheadChunkCount chunks of aheadChunkSize).
// Errors: the stream's error, after every byte read before it; the context's error once it ends.
// Thread-safety: one consumer thread; close() may be called from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "platform/byte_stream.h"

namespace weightcache {

constexpr std::size_t aheadChunkSize = 64 * 1024;
constexpr std::size_t aheadChunkCount = 4;

struct AheadChunk {
  std::unique_ptr<char[]> buffer;
  std::size_t n = 0;               // bytes read into it
  std::optional<core::Error> err;  // the read's error
};

// Keeps reading a stream on a thread of its own, up to four 64 KiB chunks ahead of the consumer, so that
// the client's stream keeps flowing while the consumer writes elsewhere. A read error is handed over only
// after every byte read before it.
class AheadReader final : public platform::ByteReader {
 public:
  // `onEnd` runs on the reading thread when the stream ends (not when the reader is closed).
  AheadReader(const core::Context& ctx, platform::ByteStream& conn, std::function<void()> onEnd = {});
  ~AheadReader() override;
  AheadReader(const AheadReader&) = delete;
  AheadReader& operator=(const AheadReader&) = delete;

  // Up to `buf.size()` bytes; the end of the stream is platform::endOfStream(), the end of the context its
  // error.
  core::Result<std::size_t> read(std::span<char> buf) override;
  // Up to `max` bytes without copying them: a view into the current chunk, valid until the next call.
  core::Result<std::span<const char>> next(std::size_t max);
  // Ends the reader's context, closes the stream and waits for the reading thread. Effective once.
  void close();

 private:
  void pump();
  void release();

  // Its own context, derived from the caller's, and the function that ends it.
  core::ContextAndCancel scope_;
  platform::ByteStream& conn_;
  core::Channel<std::unique_ptr<char[]>> free_{aheadChunkCount};
  core::Channel<AheadChunk> chunks_{aheadChunkCount};
  core::Event done_;
  std::function<void()> onEnd_;
  std::once_flag close_;
  // Touched by the consumer's thread only.
  std::optional<AheadChunk> pending_;
  std::size_t offset_ = 0;
  std::optional<core::Error> err_;
};

}  // namespace weightcache
