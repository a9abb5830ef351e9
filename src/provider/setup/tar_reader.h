#pragma once

// A strict reader of tar streams in the POSIX ustar and pax formats and GNU tar's format with long
// names: one header at a time, then that entry's data. Only what a runtime archive needs is understood;
// anything else is reported, never guessed at. What is not an entry's data is bounded: the metadata
// records before one entry (kTarMetadataLimit together, which is also the most the reader allocates),
// those of the whole archive (kTarArchiveMetadataLimit) and what follows the end (kTarTrailingLimit).
// Every read from the source first checks the context, so a cancelled extraction stops within one read.
//
// Errors: "<what>: not a tar archive" style texts for damaged headers (bad checksum, bad number, missing
// magic), "<what>: unexpected end of the tar archive" for a stream that stops early, "<what>: extended
// header too large" and "<what>: too much data after the end of the tar archive" past the bounds, the
// context's error (canceled() or deadlineExceeded()) once it ends, and the byte source's own errors
// unchanged. Not thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace provider {

// The pax records and GNU long names before one entry may hold this many bytes together.
inline constexpr std::size_t kTarMetadataLimit = 1 << 20;
// And those of a whole archive: far above what a release archive carries (a few hundred bytes per entry).
inline constexpr uint64_t kTarArchiveMetadataLimit = 16 << 20;
// Bytes after the end block: tar writers pad to their record size (10 KiB by default), nothing near this.
inline constexpr uint64_t kTarTrailingLimit = 1 << 20;

// One member of the archive, with the pax and GNU long-name records that preceded it already applied.
struct TarEntry {
  enum class kind { file, directory, symlink, hardlink, other };
  std::string name;
  kind type = kind::file;
  uint32_t mode = 0;  // permission bits from the header
  uint64_t size = 0;  // bytes of data that follow (0 for folders and links)
  std::string linkTarget;  // what a link points to, as stored
};

class TarReader {
 public:
  // Fills a buffer with up to n bytes of the (decompressed) stream; 0 at its end.
  using ByteSource = std::function<core::Result<std::size_t>(char* buffer, std::size_t n)>;

  // `what` names the archive in error texts; `ctx` ends the reading.
  TarReader(core::Context ctx, ByteSource source, std::string what);

  // The next entry, skipping whatever is left of the current one's data; none at the archive's end
  // (a zero block).
  core::Result<std::optional<TarEntry>> next();

  // Up to n bytes of the current entry's data; 0 once all of it has been read.
  core::Result<std::size_t> read(char* buffer, std::size_t n);

  // After next() found the end: reads the rest of the stream (padding, at most kTarTrailingLimit bytes) to
  // its end, so that the source's own checks of the whole content (gzip's check value) run.
  core::Result<void> finish();

 private:
  core::Result<std::size_t> readSome(char* buffer, std::size_t n);
  core::Result<void> readExactly(char* buffer, std::size_t n);
  core::Result<void> skip(uint64_t n);
  core::Result<std::string> readMetadata(uint64_t size, uint64_t& entryMetadata);
  core::Result<void> applyPax(const std::string& records, std::optional<std::string>& path,
                              std::optional<std::string>& linkPath, std::optional<uint64_t>& size);
  core::Error damaged(const std::string& why) const;

  core::Context ctx_;
  ByteSource source_;
  std::string what_;
  uint64_t metadata_ = 0;   // metadata bytes of the whole archive so far
  uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
  uint64_t padding_ = 0;    // zero bytes after them, up to the next 512-byte block
};

}  // namespace provider
