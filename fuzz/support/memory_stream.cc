#include "support/memory_stream.h"

#include <algorithm>
#include <cstring>

namespace fuzzsupport {

core::Result<std::size_t> MemoryStream::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (closed_ || rest_.empty()) return core::fail(platform::endOfStream());
  // Pieces of 1, 7, 64 and 4096 bytes in turn: a frame split anywhere must read the same.
  static constexpr std::size_t kPieces[] = {1, 7, 64, 4096};
  std::size_t n = std::min({buf.size(), rest_.size(), kPieces[round_++ % std::size(kPieces)]});
  std::memcpy(buf.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

core::Result<void> MemoryStream::write(std::string_view data) {
  if (closed_) return core::fail(platform::endOfStream());
  written_ += data.size();
  return {};
}

}  // namespace fuzzsupport
