/*
 * A reading thread and one consumer pass a fixed set of buffers round in a circle. The thread
 * takes an empty buffer from free_, fills it from the stream and sends it through chunks_; the
 * consumer hands out its bytes and returns it to free_. A slow consumer leaves free_ empty, which
 * pauses reading. An error travels in its read's chunk, so it surfaces after the bytes before it.
 */
#include "weightcache/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "net/worker_pool.h"

namespace weightcache {

AheadReader::AheadReader(const core::Context& ctx, platform::ByteStream& conn, std::function<void()> onEnd)
    : scope_(core::withCancel(ctx)), conn_(conn), onEnd_(std::move(onEnd)) {
  for (std::size_t i = 0; i < aheadChunkCount; ++i) {
    free_.trySend(std::make_unique_for_overwrite<char[]>(aheadChunkSize));
  }
  net::startLoop([this] { pump(); });
}

AheadReader::~AheadReader() { close(); }

void AheadReader::pump() {
  for (;;) {
    auto buffer = free_.receive(scope_.ctx);
    if (!buffer) break;
    AheadChunk chunk{std::move(*buffer), 0, std::nullopt};
    if (auto n = conn_.read(std::span<char>(chunk.buffer.get(), aheadChunkSize))) {
      chunk.n = *n;
    } else {
      chunk.err = n.error();
    }
    // Noted now because the send below moves the chunk away.
    bool ended = chunk.err.has_value();
    // A read that failed because the reader was closed is not the end of the stream.
    if (scope_.ctx.done() || !chunks_.send(scope_.ctx, std::move(chunk))) break;
    if (ended) {
      if (onEnd_) onEnd_();
      break;
    }
  }
  // done_ comes last: close() waits for it, and the destructor may then free the members used
  // here.
  chunks_.close();
  done_.set();
}

core::Result<std::span<const char>> AheadReader::next(std::size_t max) {
  if (pending_ && offset_ == pending_->n) release();
  while (!pending_) {
    if (err_) return core::fail(*err_);
    auto chunk = chunks_.receive(scope_.ctx);
    if (!chunk) {
      if (scope_.ctx.done()) return core::fail(*scope_.ctx.err());
      return core::fail(platform::endOfStream());
    }
    pending_ = std::move(*chunk);
    offset_ = 0;
    if (pending_->n == 0) release();
  }
  std::size_t n = std::min(max, pending_->n - offset_);
  std::span<const char> view(pending_->buffer.get() + offset_, n);
  offset_ += n;
  return view;
}

core::Result<std::size_t> AheadReader::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  auto view = next(buf.size());
  if (!view) return core::fail(view.error());
  std::memcpy(buf.data(), view->data(), view->size());
  // The bytes are copied, so the buffer can go back at once; next() must keep it while its view is
  // in use.
  if (offset_ == pending_->n) release();
  return view->size();
}

void AheadReader::release() {
  if (pending_->err) err_ = pending_->err;
  free_.trySend(std::move(pending_->buffer));
  pending_.reset();
}

void AheadReader::close() {
  std::call_once(close_, [this] {
    // Cancelled before the stream closes, so that pump() finds the context done when its read
    // fails and skips onEnd_.
    scope_.cancel();
    conn_.close();
    done_.wait();
  });
}

}  // namespace weightcache
