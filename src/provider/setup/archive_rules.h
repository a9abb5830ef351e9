#pragma once

// The rules every runtime archive format obeys, whatever its container: which entry names are refused,
// the limit on declared sizes, where an entry may land, and how a file entry is written. The ZIP and the
// tar.gz readers both go through them, so the two formats cannot drift apart.
//
// Errors: "Unsafe archive entry", "Archive too large", "Unsafe archive path", "Archive entry larger than
// declared" (exact texts the page shows); file-system errors as "<op> <path>: <reason>"; the context's
// error once it ends. Not thread-safe: one checker per extraction.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace provider {

// The declared uncompressed sizes of one archive may add up to at most this many bytes.
inline constexpr uint64_t kArchiveLimit = 629145600;
// One byte more than the archive limit: the most any entry is read for. An entry is read for at most one
// byte more than it declared, so this holds whatever it declares.
inline constexpr uint64_t kEntryCopyLimit = kArchiveLimit + 1;

// Admits the entries of one archive in order into one destination folder.
class ArchiveEntryChecker {
 public:
  explicit ArchiveEntryChecker(const std::filesystem::path& dest);

  // `rawName` is read as UTF-8 (its bytes as they are where paths are bytes). Applies, in this order: every
  // "\" of `rawName` becomes "/"; a name with ":", a leading "/", "../" or exactly ".." and every link are
  // refused; `declaredSize` joins the running total, which may not pass kArchiveLimit; the cleaned target
  // must stay inside the destination. Returns the target path.
  core::Result<std::filesystem::path> admit(std::string rawName, bool link, uint64_t declaredSize);

  // Adds bytes that an entry puts on disk beyond its declared size (a link copied as a file) to the
  // running total: "Archive too large" past kArchiveLimit. Since writeEntryFile never writes more than an
  // entry declared, the total bounds what lands on disk, not only what the archive claims.
  core::Result<void> account(uint64_t bytes);

 private:
  std::filesystem::path base_;
  uint64_t declared_ = 0;
};

// Reads up to `n` bytes of an entry's data into `buffer`: the count read, 0 at the entry's end.
using EntryReader = std::function<core::Result<std::size_t>(char* buffer, std::size_t n)>;

// Creates the folder `target` with its missing parents, permission 0700.
core::Result<void> createEntryFolder(const std::filesystem::path& target);

// Creates `target` exclusively (an existing file is an error) with its parent folders, permission 0600
// or 0700 when `executable`, and copies the entry into it. An entry whose data goes on past
// `declaredSize` fails with "Archive entry larger than declared" before the excess is written (a ZIP
// reader decompresses whatever the data yields, whatever its directory says). The context is checked
// before each read, so a cancelled extraction stops within one buffer.
core::Result<void> writeEntryFile(const core::Context& ctx, const std::filesystem::path& target, bool executable,
                                  uint64_t declaredSize, const EntryReader& read);

}  // namespace provider
