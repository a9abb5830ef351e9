#pragma once

// Pinned downloads of base artifacts (the runtime archive, the test model and the individual mode's
// models): a file is accepted only when its size and SHA-256 match the pin; it is hashed as it streams and
// replaces the destination only once complete, so a partial or altered download never stands where a
// verified file is expected. The transfer goes through pinned_transfer.h: redirects over https only, at
// most nine, never to a URL with user information.
//
// Errors: sentences for the user ("Download …"), "<op> <path>: <reason>" from the file system, or a URL
// that does not parse. Stop during a transfer gives "Download interrupted…" (or "Download failed…" before
// any reply), not the context's error: a caller that must tell Stop apart checks its context. Thread-safe
// for distinct destinations.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "provider/setup/pinned_transfer.h"

namespace provider {

// One pinned download: where it comes from, the SHA-256 of the whole file (64 lowercase hexadecimal
// digits) and its exact size.
struct Artifact {
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

// The temporary file of a download in progress, beside its destination: "download-<digits>.part".
inline constexpr const char* kDownloadTempPrefix = "download-";
inline constexpr const char* kDownloadTempSuffix = ".part";

// The policy of base artifacts: 45 minutes per download, at most nine redirects.
TransferPolicy artifactTransfer();

// Whether `path` holds exactly the pinned file: it opens, has `size` bytes, reads to its end and its
// SHA-256 is `sha256` (compared exactly). Any error gives false.
bool fileMatches(const std::filesystem::path& path, const std::string& sha256, int64_t size);

// Brings the pinned file to `dest`, unless `dest` already matches it (then nothing is requested and
// `progress` is not called). The file is hashed while it streams into a "download-*.part" file beside
// `dest`, which replaces `dest` only once size and digest match; the temporary file never survives a
// failure. `progress` receives the bytes received so far.
core::Result<void> fetchArtifact(const core::Context& ctx, const std::filesystem::path& dest, const Artifact& pin,
                                 const std::function<void(int64_t)>& progress,
                                 const TransferPolicy& policy = artifactTransfer());

}  // namespace provider
