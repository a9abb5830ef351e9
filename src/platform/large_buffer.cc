/*
 * Moving hands the memory over and leaves the source null with size zero, so ownership stays
 * single.
 */
#include "platform/large_buffer.h"

#include <utility>

namespace platform {

LargeBuffer::LargeBuffer(LargeBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& o) noexcept {
  // Without this test, moving a buffer onto itself would release its own contents.
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

LargeBuffer::~LargeBuffer() { release(); }

}  // namespace platform
