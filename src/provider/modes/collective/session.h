#pragma once

// The collective session: after a GPU proof and registration it runs the llama.cpp RPC server on a
// loopback port and relays it to the coordinator through the tunnel (with the verified tensor cache when
// one is configured), reconnecting the tunnel when it drops and reporting capabilities and heartbeats on a
// schedule. Returns the error that ended it (the context's error on Stop); the RPC server is stopped and
// the cache closed whenever it ends. Runs on the operation's thread plus the tunnel's and report loop's.

#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "provider/coordinator/identity.h"
#include "provider/gpu/capabilities.h"
#include "provider/modes/collective/reconnect.h"
#include "provider/modes/collective/tunnel.h"
#include "provider/status/status_board.h"

namespace weightcache {
class Cache;
}

namespace provider {

inline constexpr const char* kCollectiveNetworkRequired = "Collective preview requires Tessaryn testnet 10777";
inline constexpr const char* kSharingRuntimeUnavailable = "GPU sharing runtime unavailable. Install / verify files first.";
inline constexpr const char* kSharingNotStarted = "GPU sharing could not start. Check the Vulkan device and driver.";
inline constexpr const char* kDiskCacheUnavailable = "Disk cache unavailable; model transfers will continue without it.";
inline constexpr const char* kCompatibilityNotAccepted = "Collective compatibility check was not accepted";

// The GPU proof that opens a collective session: the proof-only model session unless a test stands in.
using CollectiveProof =
    std::function<core::Result<void>(const core::Context& ctx, const Identity& id, const std::string& deviceID)>;

// What a collective session can be given in place of the release's behaviour: shorter timings for tests,
// and a stand-in for the GPU proof.
struct CollectiveOptions {
  CollectiveRetryPolicy policy;
  CollectiveProof proof;  // empty: the proof-only session on the smallest model
  int readinessAttempts = 30;
  core::Clock::duration readinessWait = std::chrono::seconds(1);
  std::chrono::milliseconds readinessDial{200};
  TunnelPolicy tunnel;
};

// The session on the device `deviceID` with a weight cache of `cacheGiB` GiB (0 for none). `options`
// shortens its timings or stands in for its GPU proof.
core::Result<void> serveCollective(const core::Context& ctx, StatusBoard& board, const Identity& id,
                                   const std::string& deviceID, int64_t cacheGiB);
core::Result<void> serveCollective(const core::Context& ctx, StatusBoard& board, const Identity& id,
                                   const std::string& deviceID, int64_t cacheGiB, const CollectiveOptions& options);

// Reports the device's capability record; a reply with `accepted` false is a permanent failure.
core::Result<void> sendCapabilities(const core::Context& ctx, StatusBoard& board, const Identity& id,
                                    const CapabilityReport& report);

// Publishes the cache's figures (the zero record for none) as the status's weight cache.
void publishCache(StatusBoard& board, const weightcache::Cache* cache);

}  // namespace provider
