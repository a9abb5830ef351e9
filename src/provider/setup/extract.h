#pragma once

// Unpacking a downloaded runtime archive (ZIP, or tar.gz for the Linux builds) into a folder under one set
// of rules for both formats (archive_rules.h): nothing lands outside the folder, no link is created,
// declared sizes are capped, no entry writes more than it declared, and files are private. The archive
// comes from the network, so a damaged or hostile one must fail rather than write elsewhere or fill the
// disk.
//
// Errors: the rules' texts ("Unsafe archive entry", "Unsafe archive path", "Archive too large", "Archive
// entry larger than declared"), "<op> <path>: <reason>" from the file system, the archive readers' errors,
// and the context's error once it ends (checked between entries and before each read of data). A failure
// can leave earlier entries behind, so the caller extracts into a fresh folder and removes it. Thread-safe
// for distinct destinations.

#include <filesystem>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "provider/setup/archive_rules.h"

namespace provider {

// Extracts the ZIP archive at `archive` into `dest`, entries in the order of the central directory.
// Names that could leave `dest` (a drive colon, a leading slash, "../", ".."), symbolic links, archives
// declaring more than kArchiveLimit bytes and entries whose data yields more than the central directory
// declares are refused; files are created exclusively, so a file already present fails. A failure can
// leave earlier entries in `dest`; the caller removes them. Files are private (0600); an entry that
// carries an execute bit becomes 0700 so it can be run.
core::Result<void> extractZip(const core::Context& ctx, const std::filesystem::path& archive,
                              const std::filesystem::path& dest);

// The same for a gzip-compressed tar archive (ustar, pax or GNU tar), entries in stream order, with the
// same rules and error texts, and the tar reader's bounds on metadata and on what follows the end (so
// that no part of the stream that is never written makes the work unbounded either). Hard links,
// devices, pipes and symbolic links whose target is anything but a plain name in their own folder are
// refused like ZIP links. A symbolic link to such a sibling (how Linux builds name versioned shared
// libraries) is never created as a link: after the last entry it becomes a private copy of the file it
// names, counted against kArchiveLimit; one whose file never appears is refused. Damaged or truncated
// archives fail with a read error.
core::Result<void> extractTarGz(const core::Context& ctx, const std::filesystem::path& archive,
                                const std::filesystem::path& dest);

// Whether a download's name (a URL or a file name) marks a gzip-compressed tar archive: ".tar.gz" or
// ".tgz"; anything else is taken for a ZIP archive.
bool isTarGzName(std::string_view name);

// extractTarGz for a file named as isTarGzName accepts, else extractZip.
core::Result<void> extractArchive(const core::Context& ctx, const std::filesystem::path& archive,
                                  const std::filesystem::path& dest);

}  // namespace provider
