#pragma once

// The decompressed bytes of a gzip file, read front to back (concatenated members are one stream, as
// gzip(1) treats them). Memory stays at one input buffer and zlib's window whatever the file's size.
//
// Errors: opening and reading the file give "<op> <path>: <reason>"; corrupt or truncated data gives
// "read <path>: <zlib's reason>" ("unexpected end of data" when the file stops inside a member).
// Not thread-safe.

#include <zlib.h>

#include <filesystem>
#include <memory>

#include "core/error.h"
#include "platform/fd.h"

namespace provider {

class GzipFile {
 public:
  static core::Result<std::unique_ptr<GzipFile>> open(const std::filesystem::path& path);
  ~GzipFile();
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  // Up to `n` decompressed bytes; 0 only at the clean end of the last member.
  core::Result<std::size_t> read(char* buffer, std::size_t n);

 private:
  GzipFile(platform::UniqueFd fd, std::filesystem::path path);
  core::Result<void> fill();

  platform::UniqueFd fd_;
  std::filesystem::path path_;
  z_stream z_{};
  std::unique_ptr<unsigned char[]> in_;
  bool eof_ = false;      // the file has no more bytes
  bool between_ = false;  // the last member ended; more input may start another one
};

}  // namespace provider
