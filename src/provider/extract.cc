/*
 * Unpacks a ZIP archive with libzip, one entry at a time. For each entry extractZip normalizes the
 * name, asks kindOf what the entry is, applies the name, link, size and path checks, and only then
 * creates a directory or hands the entry to extractFile. The checks run entry by entry and not
 * over the whole archive beforehand, so a refusal can come after earlier entries have been
 * written. The running total of declared sizes is the state carried from one entry to the next.
 */
#include "provider/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/fd.h"
#include "platform/paths.h"
#include "provider/temp_files.h"

namespace provider {

namespace {

// One byte more than the archive limit: an entry that yields more than it declared is cut there.
constexpr uint64_t kEntryCopyLimit = kArchiveLimit + 1;
constexpr std::size_t kCopyBuffer = 262144;

// Creator systems whose external attributes carry a Unix mode in their upper 16 bits.
bool unixCreator(zip_uint8_t opsys) { return opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X; }
// The MS-DOS attribute byte of the FAT, NTFS and VFAT creators.
bool dosCreator(zip_uint8_t opsys) { return opsys == 0 || opsys == 11 || opsys == 14; }
constexpr zip_uint32_t kDosDirectory = 0x10;

struct entryKind {
  bool symlink = false;
  bool directory = false;
  bool executable = false;
};

// A trailing slash marks a directory whatever system made the archive; the attributes can add to
// that but not take it away. With Unix attributes 0x81ED0000 the shift gives mode 0100755, a
// regular file with execute bits, so executable becomes true.
entryKind kindOf(zip_t* za, zip_uint64_t index, const std::string& name) {
  entryKind kind;
  kind.directory = !name.empty() && name.back() == '/';
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return kind;
  if (unixCreator(opsys)) {
    mode_t mode = attributes >> 16;
    kind.symlink = S_ISLNK(mode);
    kind.directory = kind.directory || S_ISDIR(mode);
    kind.executable = (mode & 0111) != 0;
  } else if (dosCreator(opsys)) {
    kind.directory = kind.directory || (attributes & kDosDirectory) != 0;
  }
  return kind;
}

// Expects backslashes already turned into slashes. The search for "../" looks at the whole name,
// so "a/../b" is refused although it would stay inside the destination.
bool unsafeName(const std::string& name) {
  return name.find(':') != std::string::npos || name.starts_with('/') || name.find("../") != std::string::npos ||
         name == "..";
}

// The path without "." and ".." steps, double separators or a trailing separator.
std::filesystem::path clean(const std::filesystem::path& p) {
  // Works on the text alone, without touching the disk: "out/./x/" becomes "out/x". Normalizing
  // keeps a trailing separator, hence the loop below, which spares a lone "/".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::filesystem::path(".") : std::filesystem::path(s);
}

struct zipCloser {
  // zip_discard closes the archive without writing anything back, which suits one opened
  // read-only.
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct zipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

core::Result<void> writeAll(int fd, const char* data, std::size_t n, const std::filesystem::path& path) {
  while (n > 0) {
    // write may take fewer bytes than offered. If it takes 100000 of 262144, the next round offers
    // the remaining 162144; an interrupted call is repeated with nothing advanced.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::fail(fileError("write", path, errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

core::Result<void> extractFile(zip_t* za, zip_uint64_t index, const std::string& name, const std::filesystem::path& target,
                               bool executable) {
  // An archive may list a file without listing its directory, so the parent is created here as
  // well.
  if (auto made = platform::createPrivateDirs(target.parent_path()); !made) return core::fail(made.error());
  std::unique_ptr<zip_file_t, zipFileCloser> entry(zip_fopen_index(za, index, 0));
  if (!entry) return core::fail("open " + name + ": " + zip_strerror(za));
  // O_EXCL makes a second entry with the same target fail instead of overwriting the first, and a
  // symbolic link already at the target is not followed.
  platform::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, executable ? 0700 : 0600));
  if (!out.valid()) return core::fail(fileError("open", target, errno));
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  uint64_t copied = 0;
  while (copied < kEntryCopyLimit) {
    // The limit is 2400 full buffers plus one byte, so after 629145600 copied bytes the last read
    // asks for a single byte.
    zip_uint64_t want = std::min<uint64_t>(kCopyBuffer, kEntryCopyLimit - copied);
    zip_int64_t n = zip_fread(entry.get(), buffer.get(), want);
    if (n < 0) return core::fail("read " + name + ": " + zip_file_strerror(entry.get()));
    if (n == 0) break;
    if (auto w = writeAll(out.get(), buffer.get(), static_cast<std::size_t>(n), target); !w) return w;
    copied += static_cast<uint64_t>(n);
  }
  // Closed by hand to get the error code, which the deleter would drop. release() comes first so
  // that the entry is not closed a second time.
  if (int rc = zip_fclose(entry.release()); rc != 0) {
    zip_error_t err;
    zip_error_init_with_code(&err, rc);
    std::string reason = zip_error_strerror(&err);
    zip_error_fini(&err);
    return core::fail("close " + name + ": " + reason);
  }
  // A delayed write error may surface only at close, so its result decides success too. release()
  // keeps the UniqueFd from closing the descriptor again.
  if (::close(out.release()) != 0) return core::fail(fileError("close", target, errno));
  return {};
}

}  // namespace

core::Result<void> extractZip(const std::filesystem::path& archive, const std::filesystem::path& dest) {
  int openError = 0;
  std::unique_ptr<zip_t, zipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &openError));
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, openError);
    std::string reason = zip_error_strerror(&err);
    zip_error_fini(&err);
    return core::fail("open " + archive.string() + ": " + reason);
  }
  const std::filesystem::path base = clean(dest);
  uint64_t declared = 0;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return core::fail(std::string("read archive entry: ") + zip_strerror(za.get()));
    std::string name = raw;
    // Must come before kindOf and unsafeName, which look for forward slashes only: "a\..\b" is
    // caught as "a/../b", and "dir\" is recognized as a directory.
    std::replace(name.begin(), name.end(), '\\', '/');
    entryKind kind = kindOf(za.get(), index, name);
    if (unsafeName(name) || kind.symlink) return core::fail("Unsafe archive entry");

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return core::fail("stat " + name + ": " + zip_strerror(za.get()));
    }
    // Compared without adding first, so that no declared size can wrap the running total around.
    if (st.size > kArchiveLimit - declared) return core::fail("Archive too large");
    declared += st.size;

    std::filesystem::path target = clean(base / name);
    // Both paths went through clean, so this textual comparison is meaningful: base "out/x" and
    // entry "a/./b" give "a/b". A result that begins with ".." is refused.
    std::filesystem::path rel = target.lexically_relative(base);
    if (rel.empty() || rel.string().starts_with("..")) return core::fail("Unsafe archive path");

    if (kind.directory) {
      if (auto made = platform::createPrivateDirs(target); !made) return core::fail(made.error());
      continue;
    }
    if (auto done = extractFile(za.get(), index, name, target, kind.executable); !done) return done;
  }
  return {};
}

}  // namespace provider
