/*
 * Fetches one pinned file and swaps it into place only after checking it. fetchArtifact hands the
 * transfer two callbacks that share its locals: the reply's head creates the temporary file and
 * its writer, then each body chunk is counted, written and hashed. The head must be handled before
 * any chunk, since the writer is empty until then. Size and digest then decide whether the old
 * destination gives way to the new file.
 */
#include "provider/setup/download.h"

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/background_sha256.h"
#include "core/path_text.h"
#include "net/url.h"
#include "platform/fd.h"
#include "platform/file_verify.h"
#include "platform/files.h"
#include "provider/setup/temp_files.h"

namespace provider {

namespace {

constexpr const char* kSendFailed = "Download failed. Check your connection and retry.";
constexpr const char* kInterrupted = "Download interrupted. Retry installation.";
constexpr const char* kTooLarge = "Download larger than expected";
constexpr const char* kMismatch = "Download checksum mismatch. File discarded.";

// Removes a file (or an empty folder) at `path`; one that is not there is fine.
core::Result<void> removeIfPresent(const std::filesystem::path& path) {
  // remove() returns false both for a missing path and for a failure; only the failure sets ec.
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec) return core::fail(core::Error("remove " + core::utf8Of(path) + ": " + ec.message()));
  return {};
}

}  // namespace

TransferPolicy artifactTransfer() { return TransferPolicy{.timeout = std::chrono::seconds(2700), .maxRedirects = 9}; }

bool fileMatches(const std::filesystem::path& path, const std::string& sha256, int64_t size) {
  return platform::verifyFile(core::Context::background(), path, {size, size, sha256}).has_value();
}

core::Result<void> fetchArtifact(const core::Context& ctx, const std::filesystem::path& dest, const Artifact& pin,
                                 const std::function<void(int64_t)>& progress, const TransferPolicy& policy) {
  if (auto err = ctx.err()) return core::fail(*err);
  if (fileMatches(dest, pin.sha256, pin.size)) return {};
  if (auto url = net::parseUrl(pin.url); !url) return core::fail(url.error());

  // A bare file name has an empty parent path, so "." stands in and the temporary file still lands
  // in the destination's folder.
  std::filesystem::path dir = dest.parent_path().empty() ? std::filesystem::path(".") : dest.parent_path();
  std::optional<TempFile> temp;
  std::optional<platform::StreamingWriter> writer;
  core::BackgroundSha256 hash;
  int64_t total = 0;

  PinnedRequest req{.url = pin.url};
  req.onHead = [&](const net::ResponseHead& head) -> core::Result<void> {
    if (head.status != 200) return core::fail("Download server returned HTTP " + std::to_string(head.status));
    auto created = createTempFile(dir, kDownloadTempPrefix, kDownloadTempSuffix);
    if (!created) return core::fail(created.error());
    temp.emplace(std::move(*created));
    writer.emplace(temp->fd(), 0);
    return {};
  };
  req.onBody = [&](std::string_view chunk) -> core::Result<void> {
    total += static_cast<int64_t>(chunk.size());
    // Checked before the write: with a pin of 1000 bytes and 900 received, a 200-byte chunk makes
    // 1100 and fails with none of it written.
    if (total > pin.size) return core::fail(kTooLarge);
    if (int err = writer->write(chunk); err != 0) return core::fail(fileError("write", temp->path(), err));
    hash.update(chunk);
    if (progress) progress(total);
    return {};
  };
  if (auto sent = transferPinned(ctx, std::move(req), policy); !sent) {
    // An error without a TransferFailure keeps its own text; the others become one of two
    // sentences, depending on whether a head arrived.
    auto failure = sent.error().as<TransferFailure>();
    if (failure == nullptr) return sent;
    return core::fail(failure->headArrived ? kInterrupted : kSendFailed);
  }
  if (!temp) return core::fail(kSendFailed);  // a completed exchange always delivered its head
  if (total != pin.size || hash.hexDigest() != pin.sha256) return core::fail(kMismatch);
  // Flushed and closed before the old file is touched, so a failure up to here leaves the
  // destination as it was.
  if (auto closed = temp->syncAndClose(); !closed) return core::fail(closed.error());
  if (auto removed = removeIfPresent(dest); !removed) return core::fail(removed.error());
  if (auto renamed = platform::renameFile(temp->path(), dest); !renamed) return core::fail(renamed.error());
  temp->keep();
  return {};
}

}  // namespace provider
