#pragma once

#include <chrono>
#include <functional>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "platform/process.h"
#include "provider/local_inference.h"

namespace provider {

// The timing of the job loop.
struct localPolicy {
  std::chrono::milliseconds poll{1000};           // wait after an empty claim or a transient failure
  std::chrono::milliseconds heartbeat{10000};     // interval of readiness reports
  std::chrono::milliseconds partial{500};         // interval at which partial answers may be sent
  std::chrono::milliseconds retry{1000};          // wait between attempts to deliver a result
  std::chrono::milliseconds finishTimeout{15000}; // budget for delivering one result
  std::chrono::milliseconds stale{45000};         // longest time without a successful readiness report
  std::chrono::milliseconds stoppingFinishBudget{5000};  // delivery budget once the loop is stopping
};

// A readiness report, run by the monitor under a deadline.
using capabilityRefresh = std::function<core::Result<void>(const core::Context&)>;

// What one job loop works with: the coordinator, the loaded model server and its process.
struct jobLoopInputs {
  std::string origin;   // the coordinator
  std::string baseURL;  // the model server
  std::string token;    // the provider token
  std::string apiKey;   // the model server's key
  // The model server's end result, delivered once; whoever takes it sets `exited`.
  core::Channel<platform::ExitStatus>* exits = nullptr;
  bool* exited = nullptr;
  localProfile profile;
  capabilityRefresh refresh;
  localPolicy policy;
  inferenceLimits limits;
  std::function<void()> stop;  // runs once when the loop's monitor ends (the readiness withdrawal)
};

inline constexpr const char* kInvalidJobLease = "Coordinator supplied an invalid job lease";
inline constexpr const char* kDeliveryNotConfirmed =
    "Result delivery was not confirmed; stopped before accepting another request";
inline constexpr const char* kReadinessStale = "Readiness reports stayed unavailable; GPU work has stopped";
inline constexpr const char* kModelProcessStopped = "The model process stopped; GPU work has stopped";

}  // namespace provider
