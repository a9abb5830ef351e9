#include "provider/setup/download.h"

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/background_sha256.h"
#include "core/path_text.h"
#include "core/sha256.h"
#include "net/redirect.h"
#include "platform/fd.h"
#include "platform/file_verify.h"
#include "platform/files.h"
#include "provider/setup/file_hash.h"
#include "provider/setup/temp_files.h"

namespace provider {

namespace {

// Redirects are followed while fewer than this many requests have been made: at most nine redirects.
constexpr int kRequestLimit = 10;

constexpr const char* kSendFailed = "Download failed. Check your connection and retry.";
constexpr const char* kInterrupted = "Download interrupted. Retry installation.";
constexpr const char* kTooLarge = "Download larger than expected";
constexpr const char* kMismatch = "Download checksum mismatch. File discarded.";

// Removes a file (or an empty folder) at `path`; one that is not there is fine.
core::Result<void> removeIfPresent(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec) return core::fail(core::Error("remove " + core::utf8Of(path) + ": " + ec.message()));
  return {};
}

}  // namespace

TransferPolicy artifactTransfer() { return TransferPolicy{std::chrono::seconds(2700), ""}; }

bool fileMatches(const std::filesystem::path& path, const std::string& sha256, int64_t size) {
  return platform::verifyFile(core::Context::background(), path, {size, size, sha256}).has_value();
}

core::Result<void> fetchArtifact(const core::Context& ctx, const std::filesystem::path& dest, const Artifact& pin,
                                 const std::function<void(int64_t)>& progress, const TransferPolicy& policy) {
  if (auto err = ctx.err()) return core::fail(*err);
  if (fileMatches(dest, pin.sha256, pin.size)) return {};
  if (auto url = net::parseUrl(pin.url); !url) return core::fail(url.error());

  std::filesystem::path dir = dest.parent_path().empty() ? std::filesystem::path(".") : dest.parent_path();
  bool headSeen = false;
  std::optional<core::Error> ownError;  // a failure of this function's own, passed on unchanged
  std::optional<TempFile> temp;
  std::optional<platform::StreamingWriter> writer;
  core::BackgroundSha256 hash;
  int64_t total = 0;

  net::ClientRequest req;
  req.url = pin.url;
  req.trustedCA = policy.trustedCA;
  req.stallLimit = policy.stallLimit;
  req.receiveBuffer = static_cast<long>(kFileBufferSize);
  req.onHead = [&](const net::ResponseHead& head) -> core::Result<void> {
    headSeen = true;
    if (head.status != 200) {
      ownError = core::Error("Download server returned HTTP " + std::to_string(head.status));
      return core::fail(*ownError);
    }
    auto created = createTempFile(dir, kDownloadTempPrefix, kDownloadTempSuffix);
    if (!created) {
      ownError = created.error();
      return core::fail(*ownError);
    }
    temp.emplace(std::move(*created));
    writer.emplace(temp->fd(), 0);
    return {};
  };
  req.onBody = [&](std::string_view chunk) -> core::Result<void> {
    total += static_cast<int64_t>(chunk.size());
    if (total > pin.size) {
      ownError = core::Error(kTooLarge);
      return core::fail(*ownError);
    }
    if (int err = writer->write(chunk); err != 0) {
      ownError = fileError("write", temp->path(), err);
      return core::fail(*ownError);
    }
    hash.update(chunk);
    if (progress) progress(total);
    return {};
  };
  auto rule = [](int requestsMade, const net::UrlParts& next) {
    return requestsMade < kRequestLimit && next.scheme == "https";
  };

  // One limit for the whole transfer, redirects and body included.
  auto transfer = core::withTimeout(ctx, policy.timeout);
  auto head = net::performFollowing(transfer.ctx, std::move(req), rule);
  if (!head) {
    if (ownError) return core::fail(*ownError);
    return core::fail(headSeen ? kInterrupted : kSendFailed);
  }
  if (!temp) return core::fail(kSendFailed);  // a completed exchange always delivered its head
  if (total != pin.size || hash.hexDigest() != pin.sha256) return core::fail(kMismatch);
  if (auto closed = temp->syncAndClose(); !closed) return core::fail(closed.error());
  if (auto removed = removeIfPresent(dest); !removed) return core::fail(removed.error());
  if (auto renamed = platform::renameFile(temp->path(), dest); !renamed) return core::fail(renamed.error());
  temp->keep();
  return {};
}

}  // namespace provider
