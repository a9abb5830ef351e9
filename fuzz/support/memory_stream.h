// A byte stream in memory for the relay's fuzz target: reads hand out the given bytes in pieces of
// varying size (so that framing is exercised across read boundaries), then the end of the stream;
// writes are counted and dropped.
//
// Contract: as platform::ByteStream. Errors: endOfStream() once the bytes are used up or after
// close(). Thread-safety: close() may come from any thread; read and write from one thread each.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "platform/byte_stream.h"

namespace fuzzsupport {

class MemoryStream final : public platform::ByteStream {
 public:
  explicit MemoryStream(std::string_view bytes) : rest_(bytes) {}

  core::Result<std::size_t> read(std::span<char> buf) override;
  core::Result<void> write(std::string_view data) override;
  void close() override { closed_ = true; }

  std::size_t written() const { return written_; }

 private:
  std::string_view rest_;
  std::size_t round_ = 0;
  std::atomic<std::size_t> written_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace fuzzsupport
