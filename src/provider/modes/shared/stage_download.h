#pragma once

// Downloads of the shared mode's stage files (up to 64 GiB each), made to survive interruptions: received
// bytes stay in "<dest>.part" and the next attempt resumes with a Range request, yet trusts nothing it kept:
// every attempt hashes the partial file again from disk, and the file moves into place only once its whole
// content matches the pin. Pins must be https (plain http to loopback only) without credentials, query or
// fragment; the transfer goes through pinned_transfer.h: redirects over https only, at most five, never to
// a URL with user information.
//
// Errors: sentences for the user ("Shared-model …"), "<op> <path>: <reason>" from the file system, and the
// context's error on Stop, which keeps the received bytes for the next attempt. Distinct destinations are
// independent; two transfers to the same destination at once are not supported.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "provider/setup/download.h"

namespace provider {

// Pins of shared-model files may name up to 64 GiB.
inline constexpr int64_t kResidentSizeLimit = int64_t{1} << 36;

// The policy of shared-model files: one hour per attempt, at most five redirects.
TransferPolicy residentTransfer();

// Whether `path` itself (never a link) is a regular file of `size` bytes whose content hashes to
// `sha256`, and stayed the same file, unmodified, while it was read. A cancelled context gives false.
bool residentFileMatches(const core::Context& ctx, const std::filesystem::path& path, const std::string& sha256,
                         int64_t size);

// Brings the pinned file to `dest` across interruptions: received bytes are kept in `dest` + ".part",
// which every attempt re-hashes before it asks the server for the rest with a Range request. The file
// moves into place only once its whole content matches the pin; the partial file is deleted only when
// complete content fails the digest. `progress`, when given, receives the bytes of the pinned file present.
core::Result<void> fetchResidentArtifact(const core::Context& ctx, const std::filesystem::path& dest, const Artifact& pin,
                                         const std::function<void(int64_t)>& progress = {},
                                         const TransferPolicy& policy = residentTransfer());

}  // namespace provider
