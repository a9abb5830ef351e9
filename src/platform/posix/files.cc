/*
 * Wraps the POSIX file calls so that failures come back as errors naming the operation and, where
 * one is known, the path. The free functions take whole paths or open descriptors. ConfinedDir
 * instead holds a directory descriptor and resolves single names against it with the *at calls,
 * after checkName has refused names that could lead elsewhere. StreamingWriter reports a plain
 * errno and starts writeback as it goes, which leaves less for the final flush.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/system_error.h"

namespace platform {
namespace {

// The platform:: qualifier is needed: this overload hides the outer one, which takes an error
// code. "open", "a.txt" and ENOENT pass on the text "open a.txt" with the code for ENOENT.
core::Error systemError(std::string_view op, std::string_view name, int err) {
  return platform::systemError(std::string(op) + " " + std::string(name), std::error_code(err, std::generic_category()));
}

// Takes no error number, so call it directly after the failing call, before anything else can
// change errno.
core::Error handleError(std::string_view op) { return lastSystemError(std::string(op)); }

mode_t modeOf(std::filesystem::perms perms) { return static_cast<mode_t>(perms) & 07777; }

// A confined name must be one path component: the slash test refuses "a/b" and "../x" alike. A NUL
// is refused because c_str() would end there, so "a\0b" would act on "a".
core::Result<void> checkName(std::string_view op, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return core::fail(std::string(op) + " " + std::string(name) + ": name outside the directory");
  }
  return {};
}

// A device, pipe or socket matches none of the three tests and keeps FileInfo's default type.
FileInfo toInfo(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::symlink;
  }
  info.size = st.st_size;
  info.perms = static_cast<std::filesystem::perms>(st.st_mode & 07777);
  // Seconds and nanoseconds are added before the cast, so 1 s and 500000000 ns become 1.5 s; what
  // is finer than the clock's tick is cut off.
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // An inode number is unique only within its device, so both are needed to tell whether two names
  // or handles mean the same file.
  info.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return info;
}

}  // namespace

// A link in the last component is described itself, which is how FileType::symlink can come out.
core::Result<FileInfo> statNoFollow(const std::filesystem::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return core::fail(systemError("lstat", path.string(), errno));
  return toInfo(st);
}

// Follows links, so a dangling one is an error.
core::Result<FileInfo> statPath(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return core::fail(systemError("stat", path.string(), errno));
  return toInfo(st);
}

core::Result<FileInfo> statHandle(NativeHandle fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return core::fail(handleError("fstat"));
  return toInfo(st);
}

core::Result<UniqueFd> openFile(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = O_CLOEXEC;
  switch (options.access) {
    case OpenOptions::Access::read: flags |= O_RDONLY; break;
    case OpenOptions::Access::write: flags |= O_WRONLY; break;
    case OpenOptions::Access::readWrite: flags |= O_RDWR; break;
  }
  switch (options.create) {
    case OpenOptions::Create::never: break;
    case OpenOptions::Create::ifMissing: flags |= O_CREAT; break;
    // O_EXCL makes an existing name an error, even when it is a dangling link.
    case OpenOptions::Create::exclusive: flags |= O_CREAT | O_EXCL; break;
  }
  // O_NOFOLLOW guards the last component alone; links among the parent folders are still followed.
  if (!options.followLinks) flags |= O_NOFOLLOW;
  // Without this, opening a named pipe for reading would block until a writer came.
  if (options.neverWait) flags |= O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags, modeOf(options.perms)));
  if (!fd.valid()) return core::fail(systemError("open", path.string(), errno));
  if (options.neverWait) {
    // Only the open must not wait; reads of the file block as usual.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  }
  return fd;
}

core::Result<void> makeDir(const std::filesystem::path& path, std::filesystem::perms perms) {
  if (::mkdir(path.c_str(), modeOf(perms)) != 0) return core::fail(systemError("mkdir", path.string(), errno));
  return {};
}

core::Result<void> removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return core::fail(systemError("remove", path.string(), errno));
  return {};
}

// An existing file at `to` is replaced in one step. The two paths must be on the same file system,
// and the error names `from` alone.
core::Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return core::fail(systemError("rename", from.string(), errno));
  return {};
}

core::Result<void> truncateFile(NativeHandle fd) {
  // ftruncate leaves the file position alone. Without the seek, a handle at offset 100 would next
  // write there and leave 100 zero bytes in front.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return core::fail(handleError("truncate"));
  return {};
}

core::Result<void> seekFile(NativeHandle fd, int64_t position) {
  if (::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) return core::fail(handleError("seek"));
  return {};
}

// The descriptor stays with the directory itself, so later calls reach the same one even if its
// path is renamed or replaced. A link as the last component is refused.
core::Result<ConfinedDir> ConfinedDir::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::fail(systemError("open", path.string(), errno));
  return ConfinedDir(UniqueFd(fd));
}

core::Result<FileInfo> ConfinedDir::info() const {
  struct stat st;
  if (fstat(fd_.get(), &st) != 0) return core::fail(systemError("fstat", ".", errno));
  return toInfo(st);
}

core::Result<std::vector<std::string>> ConfinedDir::list() const {
  // A fresh open of the directory, so that listing never shares a read position with another listing.
  int fd = openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail(systemError("open", ".", errno));
  // Once fdopendir succeeds, closedir also closes `fd`; when it fails, `fd` is still ours to
  // close.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
  if (!dir) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return core::fail(systemError("readdir", ".", err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return core::fail(systemError("readdir", ".", errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

core::Result<FileInfo> ConfinedDir::stat(std::string_view name) const {
  if (auto ok = checkName("lstat", name); !ok) return core::fail(ok.error());
  struct stat st;
  if (fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::fail(systemError("lstat", name, errno));
  }
  return toInfo(st);
}

core::Result<UniqueFd> ConfinedDir::openRead(std::string_view name) const {
  if (auto ok = checkName("open", name); !ok) return core::fail(ok.error());
  int fd = openat(fd_.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::fail(systemError("open", name, errno));
  return UniqueFd(fd);
}

// An existing file is opened with its contents kept, and `perms` then has no effect.
core::Result<UniqueFd> ConfinedDir::openOrCreate(std::string_view name, std::filesystem::perms perms) const {
  if (auto ok = checkName("open", name); !ok) return core::fail(ok.error());
  int fd = openat(fd_.get(), std::string(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, modeOf(perms));
  if (fd < 0) return core::fail(systemError("open", name, errno));
  return UniqueFd(fd);
}

core::Result<UniqueFd> ConfinedDir::createExclusive(std::string_view name, std::filesystem::perms perms) const {
  if (auto ok = checkName("open", name); !ok) return core::fail(ok.error());
  int fd = openat(fd_.get(), std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modeOf(perms));
  if (fd < 0) return core::fail(systemError("open", name, errno));
  return UniqueFd(fd);
}

core::Result<void> ConfinedDir::remove(std::string_view name) const {
  if (auto ok = checkName("remove", name); !ok) return core::fail(ok.error());
  // With flags 0, unlinkat refuses directories; a link is removed, not its target.
  if (unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return core::fail(systemError("remove", name, errno));
  return {};
}

core::Result<void> ConfinedDir::rename(std::string_view from, std::string_view to) const {
  if (auto ok = checkName("rename", from); !ok) return core::fail(ok.error());
  if (auto ok = checkName("rename", to); !ok) return core::fail(ok.error());
  // Both names resolve against the same descriptor, so the file can't leave the directory.
  if (renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) != 0) {
    return core::fail(systemError("rename", std::string(from) + " " + std::string(to), errno));
  }
  return {};
}

core::Result<void> ConfinedDir::touch(std::string_view name) const {
  if (auto ok = checkName("chtimes", name); !ok) return core::fail(ok.error());
  // UTIME_NOW sets the access and modification times to the current time and ignores the seconds
  // field.
  struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  if (utimensat(fd_.get(), std::string(name).c_str(), now, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::fail(systemError("chtimes", name, errno));
  }
  return {};
}

// LOCK_NB turns a lock held elsewhere into an immediate error instead of a wait. The lock belongs
// to the open file, so a second open of it conflicts even within this process.
core::Result<void> lockExclusive(NativeHandle fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return core::fail(handleError("lock"));
  }
  return {};
}

// An empty `fd` counts as success, so closing twice is harmless.
core::Result<void> closeFile(UniqueFd& fd) {
  if (!fd.valid()) return {};
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(fd.release()) != 0) return core::fail(handleError("close"));
  return {};
}

core::Result<void> syncFile(NativeHandle fd) {
  if (fsync(fd) != 0) return core::fail(handleError("sync"));
  return {};
}

// Returns 0 or the errno of the failed write. A write may take part of the data: if 4 of 10 bytes
// go, the loop retries with the other 6. Bytes written before a failure stay counted in position_.
int StreamingWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    position_ += n;
  }
  if (position_ - submitted_ >= kStretch) {
    // Only starts the writeback and does not wait for it; a failure to start it changes nothing, as the
    // final flush writes whatever is left and reports any error.
    ::sync_file_range(fd_, submitted_, position_ - submitted_, SYNC_FILE_RANGE_WRITE);
    // Moves on even if the call failed, so each stretch is submitted once.
    submitted_ = position_;
  }
  return 0;
}

core::Result<uint64_t> freeBytes(const std::filesystem::path& path) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return core::fail(systemError("statvfs", path.string(), errno));
  // f_bavail leaves out blocks reserved for privileged users and counts in f_frsize units: 1000
  // blocks of 4096 give 4096000 bytes.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

}  // namespace platform
