#include "provider/setup/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/random.h"

namespace provider {

namespace {

// Tries fresh names until one is free, as a name taken by a concurrent run is not an error.
constexpr int kNameAttempts = 10000;

core::Result<std::string> randomDigits() {
  auto bytes = core::randomBytes(4);
  if (!bytes) return core::fail(bytes.error());
  uint32_t n = 0;
  for (unsigned char c : *bytes) n = (n << 8) | c;
  return std::to_string(n);
}

}  // namespace

core::Error fileError(const std::string& op, const std::filesystem::path& path, int err) {
  return core::Error(op + " " + path.string() + ": " + std::strerror(err));
}

TempFile::~TempFile() {
  fd_.reset();
  if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
}

core::Result<void> TempFile::syncAndClose() {
  if (::fsync(fd_.get()) != 0) return core::fail(fileError("sync", path_, errno));
  if (::close(fd_.release()) != 0) return core::fail(fileError("close", path_, errno));
  return {};
}

core::Result<TempFile> createTempFile(const std::filesystem::path& dir, const std::string& prefix,
                                      const std::string& suffix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto digits = randomDigits();
    if (!digits) return core::fail(digits.error());
    std::filesystem::path path = dir / (prefix + *digits + suffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile(platform::UniqueFd(fd), path);
    if (errno != EEXIST) return core::fail(fileError("open", path, errno));
  }
  return core::fail(fileError("open", dir / (prefix + "*" + suffix), EEXIST));
}

core::Result<std::filesystem::path> createTempDir(const std::filesystem::path& dir, const std::string& prefix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto digits = randomDigits();
    if (!digits) return core::fail(digits.error());
    std::filesystem::path path = dir / (prefix + *digits);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return core::fail(fileError("mkdir", path, errno));
  }
  return core::fail(fileError("mkdir", dir / (prefix + "*"), EEXIST));
}

}  // namespace provider
