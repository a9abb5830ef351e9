#include "provider/modes/shared/stage_download.h"

#include <cerrno>
#include <optional>

#include "core/background_sha256.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "net/url.h"
#include "platform/fd.h"
#include "platform/file_verify.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/paths.h"
#include "provider/gpu/patterns.h"
#include "provider/setup/temp_files.h"

namespace provider {

namespace {

constexpr const char* kInvalidPin = "Invalid pinned shared-model artifact";
constexpr const char* kInvalidPartial = "Invalid partial shared-model file";
constexpr const char* kSendFailed = "Shared-model download interrupted. Start again to resume the pinned file.";
constexpr const char* kBodyFailed = "Shared-model download interrupted. Start again to resume.";
constexpr const char* kTooLarge = "Shared-model download is larger than the pinned file";
constexpr const char* kCannotSave = "Cannot save shared-model data. Check available disk space.";

bool validPin(const Artifact& pin) {
  auto url = net::parseUrl(pin.url);
  if (!url || url->hasUserInfo || !url->query.empty() || !url->fragment.empty()) return false;
  bool scheme = (url->scheme == "https" || url->scheme == "http") && net::encryptedOrLoopback(*url);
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

// The partial download of one pinned file: its open file, the running hash of the bytes it holds and how
// many there are. The running hash is never stored: it is rebuilt from the bytes on disk every time.
struct Partial {
  std::filesystem::path path;
  platform::UniqueFd fd;
  core::BackgroundSha256 hash;
  int64_t count = 0;
};

// Opens the partial file for resuming, or creates it; refuses one that is not a plain file, is longer than
// the pinned file, or was swapped between the look and the open.
core::Result<platform::UniqueFd> openPartial(const std::filesystem::path& partial, int64_t pinnedSize) {
  auto examined = platform::statNoFollow(partial);
  bool existed = false;
  platform::UniqueFd fd;
  platform::OpenOptions openPartial{.access = platform::OpenOptions::Access::readWrite, .followLinks = false};
  if (examined) {
    if (examined->type != platform::FileType::regular || examined->size > pinnedSize) return core::fail(kInvalidPartial);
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
  return fd;
}

// Hashes the bytes already in the partial file and counts them.
core::Result<void> hashPresent(const core::Context& ctx, Partial& part, int64_t pinnedSize) {
  auto present = platform::hashFd(part.fd.get(), part.hash, [&](int64_t readSoFar) -> core::Result<void> {
    if (auto err = ctx.err()) return core::fail(*err);
    if (readSoFar > pinnedSize) return core::fail("Partial shared-model file exceeds its pinned size");
    return {};
  });
  if (!present) {
    if (present.error().as<platform::FileReadFailure>() != nullptr) {
      return core::fail("Cannot read the partial shared model");
    }
    return core::fail(present.error());
  }
  part.count = *present;
  return {};
}

// The request for the rest of the pinned file: a Range from the bytes present, none when there are none.
PinnedRequest restRequest(const Artifact& pin, int64_t present) {
  PinnedRequest req{.url = pin.url};
  req.headers.emplace_back("Accept-Encoding", "identity");
  if (present > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(present) + "-");
  return req;
}

// Whether the reply's head may be written after the `present` bytes: the whole file (200, a restart, so
// true) or exactly the rest of it (206, with the Content-Range that says so), unencoded and declaring no
// more than the pinned file holds. Judged before a restart truncates anything, so that a refused reply
// costs no received bytes.
core::Result<bool> acceptHead(const net::ResponseHead& head, int64_t present, int64_t pinnedSize) {
  if (auto encoding = head.header("Content-Encoding"); encoding && *encoding != "identity") {
    return core::fail("Unexpected shared-model transfer encoding");
  }
  int64_t start = present;
  if (head.status == 200) {
    start = 0;
  } else if (head.status == 206) {
    std::string expected = "bytes " + std::to_string(present) + "-" + std::to_string(pinnedSize - 1) + "/" +
                           std::to_string(pinnedSize);
    if (core::trimSpace(head.header("Content-Range").value_or("")) != expected) {
      return core::fail("Shared-model resume range did not match the pinned file");
    }
  } else {
    return core::fail("Shared-model download unavailable (HTTP " + std::to_string(head.status) + "). Retry later.");
  }
  if (auto length = declaredLength(head); length && *length > pinnedSize - start) return core::fail(kTooLarge);
  return head.status == 200;
}

// Empties the partial file for a download that starts over.
core::Result<void> restart(Partial& part, platform::StreamingWriter& writer) {
  if (auto emptied = platform::truncateFile(part.fd.get()); !emptied) {
    return core::fail(fileError("truncate", part.path, platform::systemCode(emptied.error()).value()));
  }
  part.hash.reset();
  writer.rewind();
  part.count = 0;
  return {};
}

// Downloads the rest of the pinned file into the partial file, hashing and reporting as it arrives.
// Errors: this function's own refusals as they are; otherwise a stop, or the interrupted download.
core::Result<void> fetchRest(const core::Context& ctx, const Artifact& pin, const TransferPolicy& policy, Partial& part,
                             const std::function<void(int64_t)>& report) {
  platform::StreamingWriter writer(part.fd.get(), part.count);
  PinnedRequest req = restRequest(pin, part.count);
  req.onHead = [&](const net::ResponseHead& head) -> core::Result<void> {
    auto restarts = acceptHead(head, part.count, pin.size);
    if (!restarts) return core::fail(restarts.error());
    if (*restarts) return restart(part, writer);
    return {};
  };
  req.onBody = [&](std::string_view chunk) -> core::Result<void> {
    if (auto err = ctx.err()) return core::fail(*err);
    part.count += static_cast<int64_t>(chunk.size());
    if (part.count > pin.size) return core::fail(kTooLarge);
    if (writer.write(chunk) != 0) return core::fail(kCannotSave);
    part.hash.update(chunk);
    report(part.count);
    return {};
  };
  auto sent = transferPinned(ctx, std::move(req), policy);
  if (sent) return {};
  auto failure = sent.error().as<TransferFailure>();
  if (failure == nullptr) return sent;
  if (auto err = ctx.err()) return core::fail(*err);
  return core::fail(failure->headArrived ? kBodyFailed : kSendFailed);
}

// The partial file must hold exactly the pinned bytes; a file of the right size but the wrong content is
// removed, since resuming it could never succeed.
core::Result<void> verifyPartial(Partial& part, const Artifact& pin) {
  if (part.count != pin.size) return core::fail("Shared-model download is incomplete. Start again to resume.");
  if (part.hash.hexDigest() != pin.sha256) {
    part.fd.reset();
    (void)platform::removeFile(part.path);
    return core::fail("Shared-model checksum mismatch. Unverified data discarded.");
  }
  return {};
}

// Flushes and closes the verified partial file and puts it in place of `dest` (a plain file or nothing).
core::Result<void> moveIntoPlace(Partial& part, const std::filesystem::path& dest) {
  if (auto r = platform::syncFile(part.fd.get()); !r) {
    return core::fail(fileError("sync", part.path, platform::systemCode(r.error()).value()));
  }
  if (auto r = platform::closeFile(part.fd); !r) {
    return core::fail(fileError("close", part.path, platform::systemCode(r.error()).value()));
  }
  if (auto existing = platform::statNoFollow(dest)) {
    if (existing->type != platform::FileType::regular) return core::fail("Unexpected shared-model cache destination");
    if (auto removed = platform::removeFile(dest); !removed) return core::fail(removed.error());
  } else if (platform::systemCode(existing.error()) != std::errc::no_such_file_or_directory) {
    return core::fail(existing.error());
  }
  if (auto renamed = platform::renameFile(part.path, dest); !renamed) return core::fail(renamed.error());
  return {};
}

}  // namespace

TransferPolicy residentTransfer() { return TransferPolicy{.timeout = std::chrono::seconds(3600), .maxRedirects = 5}; }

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

  Partial part;
  // Appended to the path itself: a round trip through narrow text would lose a name outside ASCII.
  part.path = dest;
  part.path += ".part";
  auto fd = openPartial(part.path, pin.size);
  if (!fd) return core::fail(fd.error());
  part.fd = std::move(*fd);
  if (auto present = hashPresent(ctx, part, pin.size); !present) return present;
  report(part.count);
  if (part.count < pin.size) {
    if (auto fetched = fetchRest(ctx, pin, policy, part, report); !fetched) return fetched;
  }
  if (auto verified = verifyPartial(part, pin); !verified) return verified;
  return moveIntoPlace(part, dest);
}

}  // namespace provider
