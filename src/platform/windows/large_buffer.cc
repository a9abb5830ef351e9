/*
 * Takes each buffer's memory straight from the system as zeroed pages, bypassing the heap, and
 * returns it on release.
 */
#include "platform/large_buffer.h"

#include <new>

#include "platform/windows/win.h"

namespace platform {

LargeBuffer::LargeBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
}

void LargeBuffer::release() {
  // MEM_RELEASE demands size 0 and frees the whole reservation, so size_ must not be passed.
  if (data_ != nullptr) (void)VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
