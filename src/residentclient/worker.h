#pragma once

// The shared-stage worker: verifies and starts the native runtime and serves the coordinator's requests
// over one WebSocket link at a time, reconnecting with backoff. It returns nothing once its context ends,
// else the error that made serving impossible (the package's codes). Thread-safety: runWorker blocks its
// caller until then; separate workers share nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/backoff.h"
#include "core/context.h"
#include "core/error.h"
#include "net/websocket.h"
#include "residentclient/config.h"
#include "residentclient/native.h"

namespace residentclient {

// Starts the stage runtime for a configuration.
using Launcher = std::function<core::Result<std::unique_ptr<StageProcess>>(const Config&)>;
// Receives the worker's progress: worker id, stage, event name and detail (empty or the boot identifier).
using Notify = std::function<void(const std::string& workerID, int64_t stage, const std::string& event,
                                  const std::string& detail)>;

// The stage worker's timing; a value that is not positive takes its default.
struct WorkerTiming {
  std::chrono::milliseconds reconnectBase{1000};  // first wait between connections
  std::chrono::milliseconds dialLimit{10000};     // connecting and the WebSocket handshake
  std::chrono::milliseconds backoffCap{15000};    // longest wait between connections
  std::chrono::milliseconds heldLink{30000};      // a link held this long resets the backoff
  std::chrono::milliseconds welcomeWait{10000};   // for the coordinator's "welcome"
  std::chrono::milliseconds sendLimit{10000};     // one frame onto the link
  std::chrono::milliseconds sessionClose{5000};   // closing one session left open by a dropped link
  // Pings on a quiet link and the silence after which it counts as dropped: a stage shown as serving on
  // a dead link for longer than this would be a failure reported as success.
  net::Liveness liveness;
};

// The waits between connections: doubling from the base up to the cap, back to the base after a link
// that held long enough.
class ReconnectBackoff {
 public:
  explicit ReconnectBackoff(const WorkerTiming& timing)
      : heldLink_(timing.heldLink), backoff_(core::Backoff::doubling(timing.reconnectBase, timing.backoffCap)) {}
  // The wait after a connection attempt that began `heldFor` ago.
  std::chrono::milliseconds after(std::chrono::milliseconds heldFor);

 private:
  std::chrono::milliseconds heldLink_;
  core::Backoff backoff_;
};

// The stage worker's own codes.
const core::Error& sharedStageAuthorizationRejected();  // "shared_stage_authorization_rejected"
const core::Error& coordinatorWelcomeTimeout();          // "coordinator_welcome_timeout"
const core::Error& identityRandomnessUnavailable();      // "identity_randomness_unavailable"

// Verifies the stage, launches and probes the runtime, and keeps the coordinator link for as long as
// `ctx` lives, reconnecting with backoff while the stage stays loaded. Nothing when stopped by `ctx`.
core::Result<void> runWorker(const core::Context& ctx, const Config& config, Launcher launch, Notify notify,
                             WorkerTiming timing = {});

// The link's endpoint: the configured coordinator URL with "/worker/<WorkerID>" after its path.
std::string stageEndpoint(const Config& config);

}  // namespace residentclient
