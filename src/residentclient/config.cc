/*
 * Checks a stage worker configuration in a fixed order and returns the first failure: link form,
 * link security, field ranges, GPU demand, model expectations, then the download location.
 */
#include "residentclient/config.h"

#include "core/hex.h"
#include "net/url.h"
#include "residentclient/errors.h"
#include "residentclient/patterns.h"

namespace residentclient {

namespace {

// Both bounds are inclusive, so a Stage of 63 passes and 64 fails.
bool within(int64_t v, int64_t min, int64_t max) { return v >= min && v <= max; }

}  // namespace

core::Result<void> validateConfig(const Config& c) {
  // A query or fragment marker is refused even when empty, which the parser reads as none.
  auto url = net::parseUrl(c.Coordinator);
  bool wellFormed = url && !url->host.empty() && !url->hasUserInfo &&
                    c.Coordinator.find_first_of("?#") == std::string::npos &&
                    (url->path == "/" || url->path == "/api/ai/shared");
  if (!wellFormed) return core::fail(invalidPrivateConfiguration());
  bool webSocket = url->scheme == "ws" || url->scheme == "wss";
  // The URL can be dereferenced here because wellFormed is false whenever parsing failed.
  if (!webSocket || !net::encryptedOrLoopback(*url)) return core::fail(coordinatorRequiresSecureLink());

  bool inRange = validName(c.WorkerID) && core::isHex64(c.Token) && c.Runtime.is_absolute() &&
                 c.Model.is_absolute() && core::isHex64(c.StageSHA256) && within(c.Stage, 0, 63) &&
                 within(c.Context, 128, 2048) && within(c.Slots, 1, 2) && within(c.Threads, 1, 4) &&
                 within(c.GPULayers, 0, 999) && within(c.StageBytes, 0, kMaxStageBytes);
  if (!inRange) return core::fail(invalidPrivateConfiguration());
  // The range check has already refused negative layer counts, so 0 is the only value left that
  // means no GPU use.
  if (c.RequireGPU && c.GPULayers == 0) return core::fail(gpuRequiredByConfiguration());
  // End is exclusive: Start 0 with End 128 passes, while Start 5 with End 5 is an empty range and
  // fails. Without a model digest, Start, End and Width are not looked at.
  if (!c.ModelSHA256.empty()) {
    bool expected = core::isHex64(c.ModelSHA256) && c.Start >= 0 && c.Start < c.End && c.End <= 128 &&
                    within(c.Width, 1, 8192);
    if (!expected) return core::fail(invalidPrivateConfiguration());
  }
  if (!c.ModelURL.empty()) return core::fail(modelDownloadUnsupported());
  return {};
}

}  // namespace residentclient
