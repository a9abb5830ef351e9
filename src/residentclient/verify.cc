#include "residentclient/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/hex.h"
#include "platform/fd.h"
#include "residentclient/errors.h"

namespace residentclient {

namespace {

constexpr std::size_t kReadBytes = 1 << 20;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool unchanged(const struct stat& a, const struct stat& b) {
  return sameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

struct digestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of everything readable from `fd`, in reads of 1 MiB, stopping early when `ctx` ends.
core::Result<std::string> hashFile(const core::Context& ctx, int fd, const std::function<void()>& afterEachRead) {
  std::unique_ptr<EVP_MD_CTX, digestDeleter> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return core::fail(stageFileUnreadable());
  auto buf = std::make_unique<unsigned char[]>(kReadBytes);
  for (;;) {
    if (auto err = ctx.err()) return core::fail(*err);
    ssize_t n = read(fd, buf.get(), kReadBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(stageFileUnreadable());
    if (n == 0) break;
    EVP_DigestUpdate(sha.get(), buf.get(), static_cast<std::size_t>(n));
    if (afterEachRead) afterEachRead();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest, &len) != 1) return core::fail(stageFileUnreadable());
  return core::hex(std::span<const uint8_t>(digest, len));
}

}  // namespace

core::Result<void> verifyModel(const core::Context& ctx, const Config& config,
                               const std::function<void()>& afterEachRead) {
  struct stat before {};
  if (lstat(config.Model.c_str(), &before) != 0) {
    return core::fail(errno == ENOENT || errno == ENOTDIR ? pinnedStageFileMissing() : stageFileUnreadable());
  }
  bool sizeOK = before.st_size >= 1 && before.st_size <= kMaxStageBytes &&
                (config.StageBytes <= 0 || before.st_size == config.StageBytes);
  if (!S_ISREG(before.st_mode) || !sizeOK) return core::fail(stageFileIntegrityMismatch());

  // Not following links, and not waiting on a FIFO that replaced the file: either is another file.
  platform::UniqueFd fd(open(config.Model.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return core::fail(errno == ELOOP ? stageFileIntegrityMismatch() : stageFileUnreadable());
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0) return core::fail(stageFileUnreadable());
  if (!sameFile(before, opened)) return core::fail(stageFileIntegrityMismatch());

  auto digest = hashFile(ctx, fd.get(), afterEachRead);
  if (!digest) return core::fail(digest.error());

  struct stat after {};
  if (lstat(config.Model.c_str(), &after) != 0 || !unchanged(before, after)) {
    return core::fail(stageFileIntegrityMismatch());
  }
  if (*digest != config.StageSHA256) return core::fail(stageFileIntegrityMismatch());

  struct stat runtime {};
  if (lstat(config.Runtime.c_str(), &runtime) != 0 || !S_ISREG(runtime.st_mode)) {
    return core::fail(nativeStageBinaryMissing());
  }
  return {};
}

}  // namespace residentclient
