#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "provider/reconnect.h"
#include "provider/tunnel.h"

namespace provider {

struct identity;

inline constexpr const char* kCollectiveNetworkRequired = "Collective preview requires Tessaryn testnet 10777";
inline constexpr const char* kSharingRuntimeUnavailable = "GPU sharing runtime unavailable. Install / verify files first.";
inline constexpr const char* kSharingNotStarted = "GPU sharing could not start. Check the Vulkan device and driver.";
inline constexpr const char* kDiskCacheUnavailable = "Disk cache unavailable; model transfers will continue without it.";
inline constexpr const char* kCompatibilityNotAccepted = "Collective compatibility check was not accepted";

// The GPU proof that opens a collective session: the proof-only model session unless a test stands in.
using collectiveProof =
    std::function<core::Result<void>(const core::Context& ctx, const identity& id, const std::string& deviceID)>;

// What a collective session can be given in place of the release's behaviour: shorter timings for tests,
// and a stand-in for the GPU proof.
struct collectiveOptions {
  collectiveRetryPolicy policy;
  collectiveProof proof;  // empty: app::serveModel with the proof-only flag
  int readinessAttempts = 30;
  core::Clock::duration readinessWait = std::chrono::seconds(1);
  std::chrono::milliseconds readinessDial{200};
  tunnelPolicy tunnel;
};

// The tunnel's URL for a coordinator origin: "https://host" becomes "wss://host/api/ai/worker/tunnel"
// (and a loopback "http://" origin "ws://"; tunnel refuses plain links to any other host).
std::string tunnelURL(const std::string& origin);

}  // namespace provider
