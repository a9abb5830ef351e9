#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace provider {

// The declared uncompressed sizes of one archive may add up to at most this many bytes.
inline constexpr uint64_t kArchiveLimit = 629145600;

// Extracts the ZIP archive at `archive` into `dest`, entries in the order of the central directory.
// Names that could leave `dest` (a drive colon, a leading slash, "../", ".."), symbolic links and
// archives declaring more than kArchiveLimit bytes are refused; files are created exclusively, so a
// file already present fails. A failure can leave earlier entries in `dest`; the caller removes them.
// Files are private (0600); an entry that carries an execute bit becomes 0700 so it can be run.
core::Result<void> extractZip(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace provider
