#pragma once

// Memory for one large buffer that is filled once from start to end (a tensor of up to 256 MiB held for
// storing), taken straight from the system so that filling it costs as few page faults as the system
// allows: on Linux the range asks for transparent huge pages (2 MiB each, so a 256 MiB tensor takes 128
// faults instead of 65,536, which on the relay's thread cost more than the copy itself); on Windows it is
// committed at once.
// Contract: size() bytes, writable, contents unspecified until written; released when the object goes.
// Errors: throws std::bad_alloc when the system has no memory for it, as operator new would.
// Thread-safety: none of its own; one owner at a time.

#include <cstddef>
#include <span>

namespace platform {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(std::size_t size);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& o) noexcept;
  LargeBuffer& operator=(LargeBuffer&& o) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<char> bytes() const { return {data_, size_}; }

 private:
  void release();
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
