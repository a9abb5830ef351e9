#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/fd.h"

namespace platform {

enum class FileType { regular, directory, symlink, other };

// Which file an open handle or a path names: the volume and the file on it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
  FileType type = FileType::other;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
  FileIdentity identity;
};

// The status of `path` itself: a symbolic link is reported as one, not followed.
core::Result<FileInfo> statNoFollow(const std::filesystem::path& path);

// A handle on one directory through which every file operation goes. Names are single path components
// (no "/", not "." or ".."), and symbolic links are never followed, so no name reaches outside it.
class ConfinedDir {
 public:
  ConfinedDir() = default;
  // Opens `path`, which must itself be a directory and not a symbolic link.
  static core::Result<ConfinedDir> open(const std::filesystem::path& path);

  bool valid() const { return fd_.valid(); }
  core::Result<FileInfo> info() const;
  // Names of the entries, without "." and "..".
  core::Result<std::vector<std::string>> list() const;
  core::Result<FileInfo> stat(std::string_view name) const;
  core::Result<UniqueFd> openRead(std::string_view name) const;
  // Opens for reading and writing, creating the file with `mode` when it is missing.
  core::Result<UniqueFd> openOrCreate(std::string_view name, mode_t mode) const;
  // Creates a new file for writing only; fails when the name exists.
  core::Result<UniqueFd> createExclusive(std::string_view name, mode_t mode) const;
  core::Result<void> remove(std::string_view name) const;
  core::Result<void> rename(std::string_view from, std::string_view to) const;
  // Sets the access and modification times to now.
  core::Result<void> touch(std::string_view name) const;
  void close() { fd_.reset(); }

 private:
  explicit ConfinedDir(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Takes an exclusive lock on the open file without waiting; fails when any other open of the file holds
// it, in this process or another. Closing the file releases it.
core::Result<void> lockExclusive(int fd);

// Closes the file and reports what closing it reported.
core::Result<void> closeFile(UniqueFd& fd);

// Reads exactly `buf.size()` bytes; an early end of the file is an error.
core::Result<void> readFull(int fd, std::span<char> buf);
core::Result<void> writeAll(int fd, std::string_view data);
// Flushes the file's data to the disk.
core::Result<void> syncFile(int fd);

// Writes a long stream to a file from its current position, and has the disk start storing every few
// megabytes as soon as they are written: the flush that must precede putting the file in place then
// waits for the last stretch only, instead of for the whole file at the end.
class StreamingWriter {
 public:
  static constexpr int64_t kStretch = int64_t{8} << 20;

  StreamingWriter(int fd, int64_t position) : fd_(fd), position_(position), submitted_(position) {}
  // Writes all of `data`; returns 0, or the errno of the write that failed.
  int write(std::string_view data);
  // The file was emptied and its position set back to its start.
  void rewind() { position_ = submitted_ = 0; }

 private:
  int fd_;
  int64_t position_;
  int64_t submitted_;  // bytes before this offset have been handed to the disk
};

// Free bytes available to the calling user on the volume that holds `path`.
core::Result<uint64_t> freeBytes(const std::filesystem::path& path);

}  // namespace platform
