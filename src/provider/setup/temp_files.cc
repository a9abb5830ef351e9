/*
 * Creates files and folders under random decimal names and tells such names apart from others.
 * Both creators loop alike: draw digits, build the path, try to create it, and draw again only if
 * the name is taken. A file comes back inside a TempFile, whose destructor deletes it unless kept,
 * so an early return on a failed write cleans up by itself.
 */
#include "provider/setup/temp_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/path_text.h"
#include "core/random.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/system_error.h"

namespace provider {

namespace {

// Tries fresh names until one is free, as a name taken by a concurrent run is not an error.
constexpr int kNameAttempts = 10000;

// Reads four random bytes as one big-endian number, so 0, 0, 1, 2 gives "258": one to ten digits,
// without padding.
core::Result<std::string> randomDigits() {
  auto bytes = core::randomBytes(4);
  if (!bytes) return core::fail(bytes.error());
  uint32_t n = 0;
  for (unsigned char c : *bytes) n = (n << 8) | c;
  return std::to_string(n);
}

}  // namespace

bool isTempName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // Demanding a longer name leaves at least one character between prefix and suffix, so "extract-"
  // alone fails, and keeps the subtraction below from wrapping around.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

core::Error fileError(const std::string& op, const std::filesystem::path& path, int err) {
  return core::Error(op + " " + core::utf8Of(path) + ": " + std::strerror(err));
}

TempFile::~TempFile() {
  // Closed before removal, because Windows can refuse to delete a file that is still open.
  fd_.reset();
  if (!keep_ && !path_.empty()) (void)platform::removeFile(path_);
}

core::Result<void> TempFile::syncAndClose() {
  // Syncing needs the open handle, so it comes first. On failure the object still owns its path,
  // and its destructor removes the file unless it was kept.
  if (auto r = platform::syncFile(fd_.get()); !r) return core::fail(fileError("sync", path_, platform::systemCode(r.error()).value()));
  if (auto r = platform::closeFile(fd_); !r) return core::fail(fileError("close", path_, platform::systemCode(r.error()).value()));
  return {};
}

core::Result<TempFile> createTempFile(const std::filesystem::path& dir, const std::string& prefix,
                                      const std::string& suffix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto digits = randomDigits();
    if (!digits) return core::fail(digits.error());
    std::filesystem::path path = dir / core::pathFromUTF8(prefix + *digits + suffix);
    auto fd = platform::openFile(path, {.access = platform::OpenOptions::Access::readWrite,
                                        .create = platform::OpenOptions::Create::exclusive,
                                        .followLinks = false});
    if (fd) return TempFile(std::move(*fd), path);
    if (!platform::alreadyExists(fd.error())) return core::fail(fd.error());
  }
  return core::fail(fileError("open", dir / core::pathFromUTF8(prefix + "*" + suffix), EEXIST));
}

core::Result<TempFile> writePrivateFile(const std::filesystem::path& dir, const std::string& prefix,
                                        const std::string& suffix, std::string_view content) {
  auto file = createTempFile(dir, prefix, suffix);
  if (!file) return file;
  if (auto written = platform::writeAll(file->fd(), content); !written) {
    return core::fail(fileError("write", file->path(), platform::systemCode(written.error()).value()));
  }
  if (auto closed = file->syncAndClose(); !closed) return core::fail(closed.error());
  return file;
}

core::Result<std::filesystem::path> createTempDir(const std::filesystem::path& dir, const std::string& prefix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto digits = randomDigits();
    if (!digits) return core::fail(digits.error());
    std::filesystem::path path = dir / core::pathFromUTF8(prefix + *digits);
    auto made = platform::makeDir(path);
    // A bare path has no owner: unlike with a TempFile, nothing here removes the folder later, so
    // that falls to the caller.
    if (made) return path;
    if (!platform::alreadyExists(made.error())) return core::fail(made.error());
  }
  return core::fail(fileError("mkdir", dir / core::pathFromUTF8(prefix + "*"), EEXIST));
}

}  // namespace provider
