#include "provider/setup/extract.h"

#include <zip.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/path_text.h"
#include "provider/setup/gzip_file.h"
#include "provider/setup/tar_reader.h"
#include "provider/setup/temp_files.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/system_error.h"

namespace provider {

namespace {

// Creator systems whose external attributes carry a Unix mode in their upper 16 bits.
bool unixCreator(zip_uint8_t opsys) { return opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X; }
// The MS-DOS attribute byte of the FAT, NTFS and VFAT creators.
bool dosCreator(zip_uint8_t opsys) { return opsys == 0 || opsys == 11 || opsys == 14; }
constexpr zip_uint32_t kDosDirectory = 0x10;

struct EntryKind {
  bool symlink = false;
  bool directory = false;
  bool executable = false;
};

EntryKind kindOf(zip_t* za, zip_uint64_t index, const std::string& name) {
  EntryKind kind;
  kind.directory = !name.empty() && (name.back() == '/' || name.back() == '\\');
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return kind;
  if (unixCreator(opsys)) {
    // The Unix file mode, as the archive format stores it whatever system reads it.
    constexpr uint32_t kTypeMask = 0170000, kSymlink = 0120000, kDirectory = 0040000;
    uint32_t mode = attributes >> 16;
    kind.symlink = (mode & kTypeMask) == kSymlink;
    kind.directory = kind.directory || (mode & kTypeMask) == kDirectory;
    kind.executable = (mode & 0111) != 0;
  } else if (dosCreator(opsys)) {
    kind.directory = kind.directory || (attributes & kDosDirectory) != 0;
  }
  return kind;
}

struct zipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct zipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string reason = zip_error_strerror(&err);
  zip_error_fini(&err);
  return reason;
}

core::Result<void> extractZipFile(const core::Context& ctx, zip_t* za, zip_uint64_t index, const std::string& name,
                                  const std::filesystem::path& target, bool executable, uint64_t declaredSize) {
  std::unique_ptr<zip_file_t, zipFileCloser> entry(zip_fopen_index(za, index, 0));
  if (!entry) return core::fail("open " + name + ": " + zip_strerror(za));
  auto written = writeEntryFile(ctx, target, executable, declaredSize,
                                [&](char* buffer, std::size_t n) -> core::Result<std::size_t> {
    zip_int64_t got = zip_fread(entry.get(), buffer, n);
    if (got < 0) return core::fail("read " + name + ": " + zip_file_strerror(entry.get()));
    return static_cast<std::size_t>(got);
  });
  if (!written) return written;
  if (int rc = zip_fclose(entry.release()); rc != 0) return core::fail("close " + name + ": " + zipErrorText(rc));
  return {};
}

}  // namespace

core::Result<void> extractZip(const core::Context& ctx, const std::filesystem::path& archive,
                              const std::filesystem::path& dest) {
  int openError = 0;
  // libzip takes only a narrow name: it reads it as UTF-8 on Windows (turning it into UTF-16 itself) and
  // as bytes elsewhere, which is what utf8Of gives on each.
  const std::string archiveName = core::utf8Of(archive);
  std::unique_ptr<zip_t, zipCloser> za(zip_open(archiveName.c_str(), ZIP_RDONLY, &openError));
  if (!za) return core::fail("open " + archiveName + ": " + zipErrorText(openError));
  ArchiveEntryChecker checker(dest);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto err = ctx.err()) return core::fail(*err);
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return core::fail(std::string("read archive entry: ") + zip_strerror(za.get()));
    std::string name = raw;
    EntryKind kind = kindOf(za.get(), index, name);

    zip_stat_t st;
    zip_stat_init(&st);
    bool sized = zip_stat_index(za.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0;
    // A refused name is reported before anything else is asked of its entry.
    auto target = checker.admit(name, kind.symlink, sized ? st.size : 0);
    if (!target) return core::fail(target.error());
    if (!sized) return core::fail("stat " + name + ": " + zip_strerror(za.get()));

    if (kind.directory) {
      if (auto made = createEntryFolder(*target); !made) return made;
      continue;
    }
    if (auto done = extractZipFile(ctx, za.get(), index, name, *target, kind.executable, st.size); !done) return done;
  }
  return {};
}

namespace {

// A symbolic link of a tar archive that names a file in its own folder, as the versioned names of shared
// libraries do ("libllama.so.0" -> "libllama.so.0.0.10107"). No link is ever created: once every entry is
// out, such a link becomes a private copy of the file it names.
struct SiblingLink {
  std::filesystem::path target;  // where the copy goes
  std::string source;            // the file's name in the same folder
};

bool plainName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\:") == std::string::npos;
}

// Copies each link's file in archive order; a link to a link waits for that one, so chains of versioned
// names resolve. A link whose file never appears is refused like any other link.
core::Result<void> copySiblingLinks(const core::Context& ctx, std::vector<SiblingLink> links, ArchiveEntryChecker& checker) {
  while (!links.empty()) {
    std::vector<SiblingLink> waiting;
    for (auto& link : links) {
      std::filesystem::path source = link.target.parent_path() / core::pathFromUTF8(link.source);
      auto st = platform::statNoFollow(source);
      if (!st || st->type != platform::FileType::regular) {
        waiting.push_back(std::move(link));
        continue;
      }
      if (auto counted = checker.account(static_cast<uint64_t>(st->size)); !counted) return counted;
      auto opened = platform::openFile(source, {.followLinks = false});
      if (!opened) return core::fail(opened.error());
      platform::UniqueFd in = std::move(*opened);
      auto copied = writeEntryFile(ctx, link.target, st->executable(), static_cast<uint64_t>(st->size),
                                   [&](char* buffer, std::size_t n) -> core::Result<std::size_t> {
                                     auto got = platform::readSome(in.get(), std::span<char>(buffer, n));
                                     if (!got) {
                                       return core::fail(fileError("read", source, platform::systemCode(got.error()).value()));
                                     }
                                     return *got;
                                   });
      if (!copied) return copied;
    }
    if (waiting.size() == links.size()) return core::fail("Unsafe archive entry");
    links = std::move(waiting);
  }
  return {};
}

}  // namespace

core::Result<void> extractTarGz(const core::Context& ctx, const std::filesystem::path& archive,
                                const std::filesystem::path& dest) {
  auto gz = GzipFile::open(archive);
  if (!gz) return core::fail(gz.error());
  TarReader tar(ctx, [f = gz->get()](char* buffer, std::size_t n) { return f->read(buffer, n); }, core::utf8Of(archive));
  ArchiveEntryChecker checker(dest);
  std::vector<SiblingLink> links;
  for (;;) {
    auto entry = tar.next();
    if (!entry) return core::fail(entry.error());
    if (!*entry) break;
    const TarEntry& e = **entry;
    bool sibling = e.type == TarEntry::kind::symlink && plainName(e.linkTarget);
    // Hard links, links that leave their folder, devices and pipes are refused like ZIP links.
    bool refused = !sibling && e.type != TarEntry::kind::file && e.type != TarEntry::kind::directory;
    auto target = checker.admit(e.name, refused, e.size);
    if (!target) return core::fail(target.error());
    if (sibling) {
      links.push_back({*target, e.linkTarget});
      continue;
    }
    if (e.type == TarEntry::kind::directory) {
      if (auto made = createEntryFolder(*target); !made) return made;
      continue;
    }
    auto written = writeEntryFile(ctx, *target, (e.mode & 0111) != 0, e.size,
                                  [&tar](char* buffer, std::size_t n) { return tar.read(buffer, n); });
    if (!written) return written;
  }
  // The rest of the stream (tar's padding) is read to its end so that gzip's own check of the whole
  // content runs: a damaged archive fails even where the damage lies after the last entry.
  if (auto finished = tar.finish(); !finished) return finished;
  return copySiblingLinks(ctx, std::move(links), checker);
}

bool isTarGzName(std::string_view name) {
  std::string_view path = name.substr(0, name.find_first_of("?#"));
  return path.ends_with(".tar.gz") || path.ends_with(".tgz");
}

core::Result<void> extractArchive(const core::Context& ctx, const std::filesystem::path& archive,
                                  const std::filesystem::path& dest) {
  return isTarGzName(core::utf8Of(archive.filename())) ? extractTarGz(ctx, archive, dest) : extractZip(ctx, archive, dest);
}

}  // namespace provider
