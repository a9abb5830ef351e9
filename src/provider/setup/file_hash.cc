/*
 * Both overloads run the same read loop and differ only in the hash type. The hash belongs to the
 * caller, who takes the digest afterwards; nothing here finishes it.
 */
#include "provider/setup/file_hash.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/io.h"

namespace provider {

namespace {

template <class Hash>
core::Result<int64_t> readInto(platform::NativeHandle fd, Hash& hash, std::size_t bufferSize,
                               const std::function<core::Result<void>(int64_t)>& beforeRead) {
  // The files are read once, front to back; tell the kernel so it reads ahead generously.
  platform::adviseSequential(fd);
  std::unique_ptr<char[]> buffer(new char[bufferSize]);
  int64_t total = 0;
  for (;;) {
    // Also runs before the read that finds the end: 2500000 bytes in full blocks of 1048576 give
    // 0, 1048576, 2097152 and 2500000.
    if (beforeRead) {
      if (auto ok = beforeRead(total); !ok) return core::fail(ok.error());
    }
    auto n = platform::readSome(fd, std::span<char>(buffer.get(), bufferSize));
    if (!n) return core::fail(core::Error::typed(FileReadFailure{}, n.error().message()));
    if (*n == 0) return total;
    // The buffer is refilled on the next turn, so update must not rely on these bytes after it
    // returns.
    hash.update(std::string_view(buffer.get(), *n));
    total += static_cast<int64_t>(*n);
  }
}

}  // namespace

core::Result<int64_t> hashFd(platform::NativeHandle fd, core::Sha256& hash, std::size_t bufferSize,
                             const std::function<core::Result<void>(int64_t)>& beforeRead) {
  return readInto(fd, hash, bufferSize, beforeRead);
}

core::Result<int64_t> hashFd(platform::NativeHandle fd, core::BackgroundSha256& hash, std::size_t bufferSize,
                             const std::function<core::Result<void>(int64_t)>& beforeRead) {
  return readInto(fd, hash, bufferSize, beforeRead);
}

}  // namespace provider
