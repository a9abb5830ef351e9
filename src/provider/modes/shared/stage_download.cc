#include "provider/modes/shared/stage_download.h"

#include <cerrno>
#include <optional>

#include "core/background_sha256.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "net/redirect.h"
#include "platform/fd.h"
#include "platform/file_verify.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/paths.h"
#include "provider/setup/file_hash.h"
#include "provider/gpu/patterns.h"
#include "provider/setup/temp_files.h"

namespace provider {

namespace {

// Redirects are followed while at most this many requests have been made: at most five redirects.
constexpr int kRequestLimit = 5;

constexpr const char* kInvalidPin = "Invalid pinned shared-model artifact";
constexpr const char* kInvalidPartial = "Invalid partial shared-model file";
constexpr const char* kSendFailed = "Shared-model download interrupted. Start again to resume the pinned file.";
constexpr const char* kBodyFailed = "Shared-model download interrupted. Start again to resume.";
constexpr const char* kTooLarge = "Shared-model download is larger than the pinned file";
constexpr const char* kCannotSave = "Cannot save shared-model data. Check available disk space.";

bool loopbackHost(const std::string& host) { return host == "127.0.0.1" || host == "[::1]" || host == "::1"; }

bool validPin(const Artifact& pin) {
  auto url = net::parseUrl(pin.url);
  if (!url || url->hasUserInfo || !url->query.empty() || !url->fragment.empty()) return false;
  bool scheme = url->scheme == "https" || (url->scheme == "http" && loopbackHost(url->host));
  return scheme && core::isHex64(pin.sha256) && pin.size >= 1 && pin.size <= kResidentSizeLimit;
}

std::optional<int64_t> declaredLength(const net::ResponseHead& head) {
  auto value = head.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

TransferPolicy residentTransfer() { return TransferPolicy{std::chrono::seconds(3600), ""}; }

bool residentFileMatches(const core::Context& ctx, const std::filesystem::path& path, const std::string& sha256,
                         int64_t size) {
  return platform::verifyFile(ctx, path, {size, size, sha256}).has_value();
}

core::Result<void> fetchResidentArtifact(const core::Context& ctx, const std::filesystem::path& dest, const Artifact& pin,
                                         const std::function<void(int64_t)>& progress, const TransferPolicy& policy) {
  auto report = [&progress](int64_t present) {
    if (progress) progress(present);
  };
  if (auto err = ctx.err()) return core::fail(*err);
  if (!validPin(pin)) return core::fail(kInvalidPin);
  if (residentFileMatches(ctx, dest, pin.sha256, pin.size)) {
    report(pin.size);
    return {};
  }
  if (auto err = ctx.err()) return core::fail(*err);
  if (!platform::createPrivateDirs(dest.parent_path().empty() ? "." : dest.parent_path())) {
    return core::fail("Cannot create the shared-model cache");
  }

  const std::filesystem::path partial = dest.string() + ".part";
  auto examined = platform::statNoFollow(partial);
  bool existed = false;
  platform::UniqueFd fd;
  platform::OpenOptions openPartial{.access = platform::OpenOptions::Access::readWrite, .followLinks = false};
  if (examined) {
    if (examined->type != platform::FileType::regular || examined->size > pin.size) return core::fail(kInvalidPartial);
    existed = true;
  } else if (platform::systemCode(examined.error()) == std::errc::no_such_file_or_directory) {
    openPartial.create = platform::OpenOptions::Create::exclusive;
  } else {
    return core::fail(kInvalidPartial);
  }
  if (auto opened = platform::openFile(partial, openPartial)) fd = std::move(*opened);
  if (!fd.valid()) return core::fail("Cannot open the shared-model download");
  auto opened = platform::statHandle(fd.get());
  if (!opened || opened->type != platform::FileType::regular || (existed && opened->identity != examined->identity)) {
    return core::fail("Shared-model download file changed");
  }

  // The running hash is never stored: it is rebuilt from the bytes on disk every time.
  core::BackgroundSha256 hash;
  auto present = hashFd(fd.get(), hash, kFileBufferSize, [&](int64_t readSoFar) -> core::Result<void> {
    if (auto err = ctx.err()) return core::fail(*err);
    if (readSoFar > pin.size) return core::fail("Partial shared-model file exceeds its pinned size");
    return {};
  });
  if (!present) {
    if (present.error().as<FileReadFailure>() != nullptr) return core::fail("Cannot read the partial shared model");
    return core::fail(present.error());
  }
  int64_t count = *present;
  report(count);
  platform::StreamingWriter writer(fd.get(), count);

  if (count < pin.size) {
    bool headSeen = false;
    std::optional<core::Error> ownError;
    auto own = [&ownError](core::Error err) {
      ownError = err;
      return core::fail(std::move(err));
    };
    net::ClientRequest req;
    req.url = pin.url;
    req.trustedCA = policy.trustedCA;
    req.receiveBuffer = static_cast<long>(kFileBufferSize);
    req.headers.emplace_back("Accept-Encoding", "identity");
    if (count > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(count) + "-");
    req.onHead = [&](const net::ResponseHead& head) -> core::Result<void> {
      headSeen = true;
      if (auto encoding = head.header("Content-Encoding"); encoding && *encoding != "identity") {
        return own(core::Error("Unexpected shared-model transfer encoding"));
      }
      int64_t start = count;
      if (head.status == 200) {
        start = 0;
      } else if (head.status == 206) {
        std::string expected = "bytes " + std::to_string(count) + "-" + std::to_string(pin.size - 1) + "/" +
                               std::to_string(pin.size);
        if (core::trimSpace(head.header("Content-Range").value_or("")) != expected) {
          return own(core::Error("Shared-model resume range did not match the pinned file"));
        }
      } else {
        return own(core::Error("Shared-model download unavailable (HTTP " + std::to_string(head.status) +
                               "). Retry later."));
      }
      // Judged before a restart truncates anything, so that a refused reply costs no received bytes.
      if (auto length = declaredLength(head); length && *length > pin.size - start) return own(core::Error(kTooLarge));
      if (head.status == 200) {
        if (auto emptied = platform::truncateFile(fd.get()); !emptied) {
          return own(fileError("truncate", partial, platform::systemCode(emptied.error()).value()));
        }
        hash.reset();
        writer.rewind();
        count = 0;
      }
      return {};
    };
    req.onBody = [&](std::string_view chunk) -> core::Result<void> {
      if (auto err = ctx.err()) return core::fail(*err);
      count += static_cast<int64_t>(chunk.size());
      if (count > pin.size) return own(core::Error(kTooLarge));
      if (writer.write(chunk) != 0) return own(core::Error(kCannotSave));
      hash.update(chunk);
      report(count);
      return {};
    };
    auto rule = [](int requestsMade, const net::UrlParts& next) {
      return requestsMade <= kRequestLimit && next.scheme == "https" && !next.hasUserInfo;
    };
    auto transfer = core::withTimeout(ctx, policy.timeout);
    auto head = net::performFollowing(transfer.ctx, std::move(req), rule);
    if (!head) {
      if (ownError) return core::fail(*ownError);
      if (auto err = ctx.err()) return core::fail(*err);
      return core::fail(headSeen ? kBodyFailed : kSendFailed);
    }
  }

  if (count != pin.size) return core::fail("Shared-model download is incomplete. Start again to resume.");
  if (hash.hexDigest() != pin.sha256) {
    fd.reset();
    (void)platform::removeFile(partial);
    return core::fail("Shared-model checksum mismatch. Unverified data discarded.");
  }
  if (auto r = platform::syncFile(fd.get()); !r) return core::fail(fileError("sync", partial, platform::systemCode(r.error()).value()));
  if (auto r = platform::closeFile(fd); !r) return core::fail(fileError("close", partial, platform::systemCode(r.error()).value()));
  if (auto existing = platform::statNoFollow(dest)) {
    if (existing->type != platform::FileType::regular) return core::fail("Unexpected shared-model cache destination");
    if (auto removed = platform::removeFile(dest); !removed) return core::fail(removed.error());
  } else if (platform::systemCode(existing.error()) != std::errc::no_such_file_or_directory) {
    return core::fail(existing.error());
  }
  if (auto renamed = platform::renameFile(partial, dest); !renamed) return core::fail(renamed.error());
  return {};
}

}  // namespace provider
