#include "provider/setup/file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace provider {

namespace {

template <class Hash>
core::Result<int64_t> readInto(int fd, Hash& hash, std::size_t bufferSize,
                               const std::function<core::Result<void>(int64_t)>& beforeRead) {
  // The files are read once, front to back; tell the kernel so it reads ahead generously.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buffer(new char[bufferSize]);
  int64_t total = 0;
  for (;;) {
    if (beforeRead) {
      if (auto ok = beforeRead(total); !ok) return core::fail(ok.error());
    }
    ssize_t n = ::read(fd, buffer.get(), bufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string reason = std::string("read: ") + std::strerror(errno);
      return core::fail(core::Error::typed(FileReadFailure{}, reason));
    }
    if (n == 0) return total;
    hash.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    total += n;
  }
}

}  // namespace

core::Result<int64_t> hashFd(int fd, core::Sha256& hash, std::size_t bufferSize,
                             const std::function<core::Result<void>(int64_t)>& beforeRead) {
  return readInto(fd, hash, bufferSize, beforeRead);
}

core::Result<int64_t> hashFd(int fd, core::BackgroundSha256& hash, std::size_t bufferSize,
                             const std::function<core::Result<void>(int64_t)>& beforeRead) {
  return readInto(fd, hash, bufferSize, beforeRead);
}

}  // namespace provider
