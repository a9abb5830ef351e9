#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <new>

namespace platform {

LargeBuffer::LargeBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Only advice: where huge pages are off or none are free, the buffer works with small pages.
  (void)madvise(p, size, MADV_HUGEPAGE);
#endif
  data_ = static_cast<char*>(p);
}

void LargeBuffer::release() {
  if (data_ != nullptr) (void)munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
