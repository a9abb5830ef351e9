#pragma once

// Files and folders that take their final name only when complete: created exclusively under a fresh
// random name beside their destination (files 0600, not through a link; folders 0700), so that a concurrent
// run or a name planted in advance is never written through, and a file removed when its object goes unless
// it was kept. Also the one form of file-system error in setup, "<op> <path>: <reason>". Thread-safe; a
// TempFile belongs to one owner.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/fd.h"

namespace provider {

// A file created exclusively under a fresh random name; it is deleted when the object goes unless it was
// kept (after it moved into place).
class TempFile {
 public:
  TempFile(platform::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  TempFile(TempFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)), keep_(o.keep_) { o.keep_ = true; }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  platform::NativeHandle fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Flushes the content to disk and closes the file.
  core::Result<void> syncAndClose();
  // The file stays where it is (it was renamed into place).
  void keep() { keep_ = true; }

 private:
  platform::UniqueFd fd_;
  std::filesystem::path path_;
  bool keep_ = false;
};

// Whether `name` is one that createTempFile or createTempDir makes: `prefix`, decimal digits, `suffix`.
bool isTempName(std::string_view name, std::string_view prefix, std::string_view suffix = "");

// Creates `dir`/`prefix` + random digits + `suffix` exclusively for writing, permission 0600.
core::Result<TempFile> createTempFile(const std::filesystem::path& dir, const std::string& prefix,
                                      const std::string& suffix);

// A file created the same way that holds `content` and is closed: for a secret another program reads by
// name (never from its command line, which every local account can read), and which goes when the
// object does.
core::Result<TempFile> writePrivateFile(const std::filesystem::path& dir, const std::string& prefix,
                                        const std::string& suffix, std::string_view content);

// The names of the private files handed to other programs: the page that opens the panel in the browser
// (it holds the session token) and llama-server's API key. Each goes when its object does; a provider that
// was killed leaves them behind, so the next start removes them with the other leftovers.
inline constexpr const char* kPanelPagePrefix = "panel-";
inline constexpr const char* kPanelPageSuffix = ".html";
inline constexpr const char* kServerKeyPrefix = "llama-key-";
inline constexpr const char* kServerKeySuffix = ".txt";

// Creates the folder `dir`/`prefix` + random digits, permission 0700, and returns its path.
core::Result<std::filesystem::path> createTempDir(const std::filesystem::path& dir, const std::string& prefix);

// "<op> <path>: <the system's reason>", the form of every file-system error this package returns.
core::Error fileError(const std::string& op, const std::filesystem::path& path, int err);

}  // namespace provider
