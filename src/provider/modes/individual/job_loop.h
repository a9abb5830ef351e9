#pragma once

// The individual mode's job loop: claims chat jobs from the coordinator for the loaded local model, runs
// each through the model server, streams partial answers and delivers the result, while a monitor reports
// readiness on a heartbeat and watches the model server's process. Returns the error that ended the loop
// (the context's error on Stop, the model process's end, a readiness report stale for too long, a lease the
// coordinator supplied that is invalid, or a result it did not confirm).
//
// A computed result is never given up while the coordinator may still take it: its delivery is retried with
// growing waits until the job's lease ends, and no other job is claimed meanwhile. One the coordinator
// never took by then is reported failed, before the next claim, once the coordinator answers again. A job
// in progress when Stop comes, or a result still waiting to be delivered then, gets one short budget that
// the stop does not cut; the status counts a job completed only once its result was confirmed, and failed
// once it was reported failed or given up. Runs on the operation's thread plus one monitor thread.

#include <chrono>
#include <functional>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "platform/process.h"
#include "provider/coordinator/identity.h"
#include "provider/modes/individual/local_inference.h"
#include "provider/status/status_board.h"

namespace provider {

// The timing of the job loop.
struct LocalPolicy {
  std::chrono::milliseconds poll{1000};           // wait after an empty claim or a transient failure
  std::chrono::milliseconds heartbeat{10000};     // interval of readiness reports
  std::chrono::milliseconds partial{500};         // interval at which partial answers may be sent
  std::chrono::milliseconds retry{1000};          // first wait between attempts to deliver a result
  // The shortest time a result is offered, also when its lease end is at hand or this PC's clock runs
  // ahead of the coordinator's.
  std::chrono::milliseconds finishTimeout{15000};
  std::chrono::milliseconds stale{45000};         // longest time without a successful readiness report
  std::chrono::milliseconds stoppingFinishBudget{5000};  // delivery budget once the loop is stopping
  // The longest wait between delivery attempts: a coordinator back from an outage gets the result within
  // this, while one that stays away is asked only a few times a minute.
  std::chrono::milliseconds retryCap{10000};
  // How long a result whose lease end is unknown is offered (a job that could not be read has none).
  std::chrono::milliseconds unleasedDelivery{120000};
};

// A readiness report, run by the monitor under a deadline.
using CapabilityRefresh = std::function<core::Result<void>(const core::Context&)>;

// What one job loop works with: the coordinator, the loaded model server and its process.
struct JobLoopInputs {
  std::string baseURL;  // the model server
  std::string token;    // the provider token
  std::string apiKey;   // the model server's key
  // The model server's end result, delivered once; whoever takes it sets `exited`.
  core::Channel<platform::ExitStatus>* exits = nullptr;
  bool* exited = nullptr;
  LocalModel model;
  CapabilityRefresh refresh;
  LocalPolicy policy;
  InferenceLimits limits;
  std::function<void()> stop;  // runs once when the loop's monitor ends (the readiness withdrawal)
};

inline constexpr const char* kInvalidJobLease = "Coordinator supplied an invalid job lease";
inline constexpr const char* kDeliveryNotConfirmed =
    "Result delivery was not confirmed; stopped before accepting another request";
inline constexpr const char* kReadinessStale = "Readiness reports stayed unavailable; GPU work has stopped";
inline constexpr const char* kModelProcessStopped = "The model process stopped; GPU work has stopped";

// The loop's ends that a later attempt may not meet, as values with those texts, so that whoever
// restarts the contribution can tell them by identity.
const core::Error& readinessStale();        // kReadinessStale
const core::Error& deliveryNotConfirmed();  // kDeliveryNotConfirmed

// Runs the job loop; see above.
core::Result<void> runJobLoop(const core::Context& ctx, StatusBoard& board, const JobLoopInputs& in);

// The readiness report: proves the model server answers and the device is listed with a valid memory
// reading, and tells the coordinator the model is ready. A reply that does not accept it is a permanent
// failure.
core::Result<void> refreshLocalCapabilities(const core::Context& ctx, StatusBoard& board, const Identity& id,
                                            const std::string& deviceID, const LocalModel& model,
                                            const std::string& baseURL, const std::string& apiKey);

}  // namespace provider
