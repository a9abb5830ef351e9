/*
 * Hashes a file in fixed-size reads and decides whether it is the expected one. Both hashFd
 * overloads hand their hash to one shared loop, and verifyFile runs that loop between two looks at
 * the path. The cheap checks of type, size and identity come first, so a wrong file is usually
 * turned down before its content is read.
 */
#include "platform/file_verify.h"

#include <memory>

#include "core/sha256.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/system_error.h"

namespace platform {

const core::Error& fileMissing() {
  static const core::Error err("file missing");
  return err;
}

const core::Error& fileMismatch() {
  static const core::Error err("file does not match");
  return err;
}

const core::Error& fileUnreadable() {
  static const core::Error err("file unreadable");
  return err;
}

namespace {

bool unchanged(const FileInfo& a, const FileInfo& b) {
  return a.identity == b.identity && a.size == b.size && a.modified == b.modified;
}

// A template, so that both hash classes share the loop; it needs only their update().
template <class Hash>
core::Result<int64_t> readInto(NativeHandle fd, Hash& hash,
                               const std::function<core::Result<void>(int64_t)>& beforeRead) {
  // The files are read once, front to back; tell the kernel so it reads ahead generously.
  adviseSequential(fd);
  auto buffer = std::make_unique<char[]>(kFileBufferSize);
  int64_t total = 0;
  for (;;) {
    // Also runs before the read that finds the end, so even an empty file gets one call, with a
    // total of 0.
    if (beforeRead) {
      if (auto ok = beforeRead(total); !ok) return core::fail(ok.error());
    }
    auto n = readSome(fd, std::span<char>(buffer.get(), kFileBufferSize));
    // The type marks a failed read, so verifyFile can tell it from an error returned by
    // beforeRead; only the message of the original is kept.
    if (!n) return core::fail(core::Error::typed(FileReadFailure{}, n.error().message()));
    if (*n == 0) return total;
    hash.update(std::string_view(buffer.get(), *n));
    total += static_cast<int64_t>(*n);
  }
}

}  // namespace

core::Result<void> verifyFile(const core::Context& ctx, const std::filesystem::path& path,
                              const FileExpectation& expected, const std::function<void()>& afterEachRead) {
  auto before = statNoFollow(path);
  if (!before) return core::fail(notFound(before.error()) ? fileMissing() : fileUnreadable());
  if (before->type != FileType::regular || before->size < expected.minSize || before->size > expected.maxSize) {
    return core::fail(fileMismatch());
  }

  // Not following links, and not waiting on a FIFO that replaced the file: either is another file.
  auto file = openFile(path, OpenOptions{.followLinks = false, .neverWait = true});
  if (!file) {
    return core::fail(systemCode(file.error()) == std::errc::too_many_symbolic_link_levels ? fileMismatch()
                                                                                        : fileUnreadable());
  }
  auto opened = statHandle(file->get());
  if (!opened) return core::fail(fileUnreadable());
  // The path may have been replaced between the stat and the open; this ties the handle to the
  // file whose size was checked.
  if (opened->identity != before->identity) return core::fail(fileMismatch());

  core::Sha256 hash;
  bool firstRead = true;
  // With full 1 MiB reads, a 2.5 MiB file takes four reads (1, 1, 0.5, 0), so this lambda runs
  // four times and afterEachRead three.
  auto read = hashFd(file->get(), hash, [&](int64_t) -> core::Result<void> {
    // Every read but the last (which finds the end) is followed by another: the hook runs after each read
    // that returned bytes.
    if (!firstRead && afterEachRead) afterEachRead();
    firstRead = false;
    if (auto err = ctx.err()) return core::fail(*err);
    return {};
  });
  if (!read) return core::fail(read.error().as<FileReadFailure>() != nullptr ? fileUnreadable() : read.error());

  // Compared with the state before the open, so a change at any point since then counts as a
  // mismatch, even if the digest would fit.
  auto after = statNoFollow(path);
  if (!after || !unchanged(*before, *after)) return core::fail(fileMismatch());
  if (hash.hexDigest() != expected.sha256) return core::fail(fileMismatch());
  return {};
}

core::Result<int64_t> hashFd(NativeHandle fd, core::Sha256& hash,
                             const std::function<core::Result<void>(int64_t)>& beforeRead) {
  return readInto(fd, hash, beforeRead);
}

core::Result<int64_t> hashFd(NativeHandle fd, core::BackgroundSha256& hash,
                             const std::function<core::Result<void>(int64_t)>& beforeRead) {
  return readInto(fd, hash, beforeRead);
}

}  // namespace platform
