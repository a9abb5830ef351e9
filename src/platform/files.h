#pragma once

// Files and folders by path and by open handle: status, opening with exact creation and link rules,
// renaming, removing, flushing, locking, and a handle confined to one folder.
//
// Contract: failures are errors carrying the system's reason (system_error.h) with the texts
// "<operation> <path>: <reason>" for path calls and "<operation>: <reason>" for handle calls; notFound()
// and alreadyExists() tell the common reasons apart. Permissions are std::filesystem::perms; systems
// without such bits apply the nearest "only this user" protection. Nothing here follows a symbolic link
// unless it says so.
// Thread-safety: the functions keep no state. A ConfinedDir may be used from several threads at once
// (each call is one system call on its own handle); StreamingWriter belongs to one thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/fd.h"
#include "platform/io.h"

namespace platform {

enum class FileType { regular, directory, symlink, other };

// Which file an open handle or a path names: the volume and the file on it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
  FileType type = FileType::other;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
  FileIdentity identity;
  std::filesystem::perms perms = std::filesystem::perms::none;
  // Whether anyone may run the file as a program.
  bool executable() const {
    using std::filesystem::perms;
    return (this->perms & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
  }
};

// The status of `path` itself: a symbolic link is reported as one, not followed.
core::Result<FileInfo> statNoFollow(const std::filesystem::path& path);
// The status of what `path` names, following symbolic links.
core::Result<FileInfo> statPath(const std::filesystem::path& path);
// The status of an open file.
core::Result<FileInfo> statHandle(NativeHandle fd);

inline constexpr std::filesystem::perms kPrivateFile =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
inline constexpr std::filesystem::perms kPrivateDir = std::filesystem::perms::owner_all;

struct OpenOptions {
  enum class Access { read, write, readWrite };
  // never: the file must exist; ifMissing: created when missing; exclusive: created, and failing when the
  // name exists.
  enum class Create { never, ifMissing, exclusive };
  Access access = Access::read;
  Create create = Create::never;
  bool followLinks = true;  // false: a symbolic link at `path` fails to open
  // Opening never waits on what is not a regular file (a FIFO put in a file's place).
  bool neverWait = false;
  std::filesystem::perms perms = kPrivateFile;  // of a created file
};
// Opens `path`; the handle is not inherited by children. Errors read "open <path>: <reason>".
core::Result<UniqueFd> openFile(const std::filesystem::path& path, const OpenOptions& options);

// Opens an existing regular file for reading, never waiting and never through a link: a symbolic link, a
// folder, a FIFO, a device or a socket at `path` fails at once with an error that is(notRegularFile())
// ("open <path>: not a regular file"), where opening a FIFO would wait for a writer that never comes. A
// missing file fails as openFile does (notFound()).
core::Result<UniqueFd> openRegularFile(const std::filesystem::path& path);
const core::Error& notRegularFile();

// Creates one folder; errors read "mkdir <path>: <reason>".
core::Result<void> makeDir(const std::filesystem::path& path, std::filesystem::perms perms = kPrivateDir);
// Removes a file (not a folder); errors read "remove <path>: <reason>".
core::Result<void> removeFile(const std::filesystem::path& path);
// Renames, replacing a file at `to`; errors read "rename <from>: <reason>".
core::Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Empties an open file and sets its position back to the start; errors read "truncate: <reason>".
core::Result<void> truncateFile(NativeHandle fd);
// Sets the position of an open file; errors read "seek: <reason>".
core::Result<void> seekFile(NativeHandle fd, int64_t position);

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
  core::Result<UniqueFd> openOrCreate(std::string_view name, std::filesystem::perms perms) const;
  // Creates a new file for writing only; fails when the name exists.
  core::Result<UniqueFd> createExclusive(std::string_view name, std::filesystem::perms perms) const;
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
// it, in this process or another (an error wouldBlock() recognises). Closing the file releases it.
core::Result<void> lockExclusive(NativeHandle fd);

// Closes the file and reports what closing it reported.
core::Result<void> closeFile(UniqueFd& fd);

// Flushes the file's data to the disk; errors read "sync: <reason>".
core::Result<void> syncFile(NativeHandle fd);

// Writes a long stream to a file from its current position, and has the disk start storing every few
// megabytes as soon as they are written: the flush that must precede putting the file in place then
// waits for the last stretch only, instead of for the whole file at the end.
class StreamingWriter {
 public:
  static constexpr int64_t kStretch = int64_t{8} << 20;

  StreamingWriter(NativeHandle fd, int64_t position) : fd_(fd), position_(position), submitted_(position) {}
  // Writes all of `data`; returns 0, or the system's code (errno value) of the write that failed.
  int write(std::string_view data);
  // The file was emptied and its position set back to its start.
  void rewind() { position_ = submitted_ = 0; }

 private:
  NativeHandle fd_;
  int64_t position_;
  int64_t submitted_;  // bytes before this offset have been handed to the disk
};

// Free bytes available to the calling user on the volume that holds `path`.
core::Result<uint64_t> freeBytes(const std::filesystem::path& path);

}  // namespace platform
