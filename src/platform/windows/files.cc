#include "platform/files.h"

#include <algorithm>
#include <cerrno>

#include "platform/system_error.h"
#include "platform/windows/win.h"

namespace platform {
namespace {

using windows::OwnedHandle;

core::Error pathError(std::string_view op, std::string_view name, DWORD err) {
  return systemError(std::string(op) + " " + std::string(name), windows::codeFromWin32(err));
}

core::Error handleError(std::string_view op) { return lastSystemError(std::string(op)); }

core::Error loopError(std::string_view op, std::string_view name) {
  return systemError(std::string(op) + " " + std::string(name), std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// The sharing every open grants: others may read, write, rename and remove the file meanwhile, as on
// POSIX systems (a download's partial file is renamed into place while the hash reader still holds it).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::chrono::system_clock::time_point toTime(FILETIME ft) {
  // FILETIME counts 100 ns steps since 1601-01-01; the system clock counts from 1970-01-01.
  constexpr int64_t kEpochDifference = 116444736000000000LL;
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kEpochDifference;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ticks * 100)));
}

bool hasExecutableExtension(const std::filesystem::path& name) {
  std::wstring ext = name.extension().wstring();
  for (auto& c : ext) c = static_cast<wchar_t>(towlower(c));
  return ext == L".exe" || ext == L".com" || ext == L".bat" || ext == L".cmd";
}

// The status of an open handle. A reparse point is reported as a symbolic link only when the handle was
// opened on the link itself (FILE_FLAG_OPEN_REPARSE_POINT).
core::Result<FileInfo> infoOf(HANDLE h, const std::filesystem::path& name) {
  FileInfo info;
  if (GetFileType(h) != FILE_TYPE_DISK) return info;
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h, &fi)) return core::fail(handleError("fstat"));
  if (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    info.type = FileType::symlink;
  } else if (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.type = FileType::directory;
  } else {
    info.type = FileType::regular;
  }
  info.size = static_cast<int64_t>(static_cast<uint64_t>(fi.nFileSizeHigh) << 32 | fi.nFileSizeLow);
  info.modified = toTime(fi.ftLastWriteTime);
  // The volume's serial number and the file's index on it name the file as device and inode do.
  info.identity = {fi.dwVolumeSerialNumber, static_cast<uint64_t>(fi.nFileIndexHigh) << 32 | fi.nFileIndexLow};
  using std::filesystem::perms;
  // Windows has no permission bits; these are the nearest equivalent for the callers that read them.
  info.perms = perms::owner_read;
  if ((fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) info.perms |= perms::owner_write;
  if (info.type == FileType::directory || hasExecutableExtension(name)) info.perms |= perms::owner_exec;
  return info;
}

// Opens what `path` names for reading its status; `link` opens a link itself rather than its target.
// Folders need FILE_FLAG_BACKUP_SEMANTICS to be opened at all.
HANDLE openForStat(const std::filesystem::path& path, bool link) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
}

core::Result<FileInfo> statAt(std::string_view op, const std::filesystem::path& path, std::string_view shown, bool link) {
  OwnedHandle h(openForStat(path, link));
  if (!h.valid()) return core::fail(pathError(op, shown, GetLastError()));
  auto info = infoOf(h.get(), path);
  if (!info) return core::fail(pathError(op, shown, GetLastError()));
  return info;
}

struct CreateArgs {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  bool followLinks = true;
};

// Opens a file (never a folder); with `followLinks` false a symbolic link at the path fails with ELOOP,
// as O_NOFOLLOW does.
core::Result<UniqueFd> openPath(std::string_view op, const std::filesystem::path& path, std::string_view shown,
                                const CreateArgs& args) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (args.followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(path.c_str(), args.access, kShareAll, nullptr, args.disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::fail(pathError(op, shown, GetLastError()));
  UniqueFd fd(windows::fromHandle(h));
  if (!args.followLinks) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return core::fail(loopError(op, shown));
    }
  }
  return fd;
}

DWORD accessOf(OpenOptions::Access access) {
  switch (access) {
    case OpenOptions::Access::read: return GENERIC_READ;
    case OpenOptions::Access::write: return GENERIC_WRITE;
    case OpenOptions::Access::readWrite: return GENERIC_READ | GENERIC_WRITE;
  }
  return GENERIC_READ;
}

DWORD dispositionOf(OpenOptions::Create create) {
  switch (create) {
    case OpenOptions::Create::never: return OPEN_EXISTING;
    case OpenOptions::Create::ifMissing: return OPEN_ALWAYS;
    case OpenOptions::Create::exclusive: return CREATE_NEW;
  }
  return OPEN_EXISTING;
}

// A name must be one component of the folder itself: no separator of either kind, no drive or stream
// (":"), not "." or "..".
core::Result<void> checkName(std::string_view op, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return core::fail(std::string(op) + " " + std::string(name) + ": name outside the directory");
  }
  return {};
}

}  // namespace

core::Result<FileInfo> statNoFollow(const std::filesystem::path& path) { return statAt("lstat", path, path.string(), true); }

core::Result<FileInfo> statPath(const std::filesystem::path& path) { return statAt("stat", path, path.string(), false); }

core::Result<FileInfo> statHandle(NativeHandle fd) { return infoOf(windows::toHandle(fd), {}); }

core::Result<UniqueFd> openFile(const std::filesystem::path& path, const OpenOptions& options) {
  // There are no FIFOs to wait on, so neverWait needs nothing here; permission bits have no equivalent
  // (files below the user's profile inherit its access list).
  return openPath("open", path, path.string(),
                  {accessOf(options.access), dispositionOf(options.create), options.followLinks});
}

core::Result<void> makeDir(const std::filesystem::path& path, std::filesystem::perms) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) return core::fail(pathError("mkdir", path.string(), GetLastError()));
  return {};
}

core::Result<void> removeFile(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return core::fail(pathError("remove", path.string(), GetLastError()));
  return {};
}

core::Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return core::fail(pathError("rename", from.string(), GetLastError()));
  }
  return {};
}

core::Result<void> truncateFile(NativeHandle fd) {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(windows::toHandle(fd), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(windows::toHandle(fd))) {
    return core::fail(handleError("truncate"));
  }
  return {};
}

core::Result<void> seekFile(NativeHandle fd, int64_t position) {
  LARGE_INTEGER to;
  to.QuadPart = position;
  if (!SetFilePointerEx(windows::toHandle(fd), to, nullptr, FILE_BEGIN)) return core::fail(handleError("seek"));
  return {};
}

// The folder is held open without delete sharing, so neither it nor any folder above it can be renamed
// or removed while the object lives; names are then resolved below its final path (which has no links
// left in it) and opened without following a link at the name itself.
core::Result<ConfinedDir> ConfinedDir::open(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::fail(pathError("open", path.string(), GetLastError()));
  UniqueFd fd(windows::fromHandle(h));
  auto info = infoOf(h, path);
  if (!info) return core::fail(info.error());
  if (info->type == FileType::symlink) return core::fail(loopError("open", path.string()));
  if (info->type != FileType::directory) {
    return core::fail(systemError("open " + path.string(), std::make_error_code(std::errc::not_a_directory)));
  }
  return ConfinedDir(std::move(fd));
}

namespace {

// The folder's own path, as the system resolved it when it was opened.
core::Result<std::filesystem::path> finalPath(NativeHandle dir) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(windows::toHandle(dir), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return core::fail(handleError("open ."));
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(n + 1);
  }
}

core::Result<std::filesystem::path> entryPath(NativeHandle dir, std::string_view op, std::string_view name) {
  if (auto ok = checkName(op, name); !ok) return core::fail(ok.error());
  auto base = finalPath(dir);
  if (!base) return core::fail(base.error());
  return *base / std::filesystem::path(windows::widen(name));
}

}  // namespace

core::Result<FileInfo> ConfinedDir::info() const { return infoOf(windows::toHandle(fd_.get()), {}); }

core::Result<std::vector<std::string>> ConfinedDir::list() const {
  auto base = finalPath(fd_.get());
  if (!base) return core::fail(base.error());
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((*base / L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return core::fail(pathError("readdir", ".", GetLastError()));
  std::vector<std::string> names;
  DWORD err = ERROR_NO_MORE_FILES;
  do {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(windows::narrow(name));
  } while (FindNextFileW(find, &found) || (err = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(find);
  (void)err;
  return names;
}

core::Result<FileInfo> ConfinedDir::stat(std::string_view name) const {
  auto path = entryPath(fd_.get(), "lstat", name);
  if (!path) return core::fail(path.error());
  return statAt("lstat", *path, name, true);
}

core::Result<UniqueFd> ConfinedDir::openRead(std::string_view name) const {
  auto path = entryPath(fd_.get(), "open", name);
  if (!path) return core::fail(path.error());
  return openPath("open", *path, name, {GENERIC_READ, OPEN_EXISTING, false});
}

core::Result<UniqueFd> ConfinedDir::openOrCreate(std::string_view name, std::filesystem::perms) const {
  auto path = entryPath(fd_.get(), "open", name);
  if (!path) return core::fail(path.error());
  return openPath("open", *path, name, {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, false});
}

core::Result<UniqueFd> ConfinedDir::createExclusive(std::string_view name, std::filesystem::perms) const {
  auto path = entryPath(fd_.get(), "open", name);
  if (!path) return core::fail(path.error());
  return openPath("open", *path, name, {GENERIC_WRITE, CREATE_NEW, false});
}

core::Result<void> ConfinedDir::remove(std::string_view name) const {
  auto path = entryPath(fd_.get(), "remove", name);
  if (!path) return core::fail(path.error());
  if (!DeleteFileW(path->c_str())) return core::fail(pathError("remove", name, GetLastError()));
  return {};
}

core::Result<void> ConfinedDir::rename(std::string_view from, std::string_view to) const {
  auto source = entryPath(fd_.get(), "rename", from);
  if (!source) return core::fail(source.error());
  auto target = entryPath(fd_.get(), "rename", to);
  if (!target) return core::fail(target.error());
  if (!MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return core::fail(pathError("rename", std::string(from) + " " + std::string(to), GetLastError()));
  }
  return {};
}

core::Result<void> ConfinedDir::touch(std::string_view name) const {
  auto path = entryPath(fd_.get(), "chtimes", name);
  if (!path) return core::fail(path.error());
  OwnedHandle h(CreateFileW(path->c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return core::fail(pathError("chtimes", name, GetLastError()));
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  if (!SetFileTime(h.get(), nullptr, &now, &now)) return core::fail(pathError("chtimes", name, GetLastError()));
  return {};
}

core::Result<void> lockExclusive(NativeHandle fd) {
  // Windows byte-range locks are mandatory: a lock over the content would make other handles' reads and
  // writes fail. One byte far beyond any real size is locked instead; only other lockers see it.
  OVERLAPPED at{};
  at.Offset = 0;
  at.OffsetHigh = 0x7fffffff;
  if (!LockFileEx(windows::toHandle(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return core::fail(handleError("lock"));
  }
  return {};
}

core::Result<void> closeFile(UniqueFd& fd) {
  if (!fd.valid()) return {};
  // The handle is gone whatever CloseHandle reports, so it is never retried.
  if (!CloseHandle(windows::toHandle(fd.release()))) return core::fail(handleError("close"));
  return {};
}

core::Result<void> syncFile(NativeHandle fd) {
  if (!FlushFileBuffers(windows::toHandle(fd))) return core::fail(handleError("sync"));
  return {};
}

int StreamingWriter::write(std::string_view data) {
  // Windows has no call that starts the writeback of a range without waiting for it; the final flush
  // writes everything.
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(windows::toHandle(fd_), data.data(), chunk, &written, nullptr)) {
      int err = windows::errnoFromWin32(GetLastError());
      return err != 0 ? err : EIO;
    }
    data.remove_prefix(written);
    position_ += written;
  }
  submitted_ = position_;
  return 0;
}

core::Result<uint64_t> freeBytes(const std::filesystem::path& path) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
    return core::fail(pathError("statvfs", path.string(), GetLastError()));
  }
  return available.QuadPart;
}

}  // namespace platform
