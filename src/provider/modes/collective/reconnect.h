#pragma once

// The collective session's timing, apart from the connections it times: keep one tunnel connected with
// doubling waits after failures, and keep capability reports fresh, so that the coordinator never routes
// work to a PC whose reports have gone stale. A 403 is tolerated for a grace period (the coordinator's
// authorization can lag behind a fresh registration); any other permanent failure ends the session at once.
//
// Contract: each loop returns the error that ended it; on Stop, the context's error. `connect` and
// `refresh` must return once their context ends. `show` is called from two threads (the reconnect loop's
// and maintainCollective's caller's) and must be thread-safe. maintainCollective has joined its reconnect
// thread when it returns.

#include <chrono>
#include <functional>

#include "core/context.h"
#include "core/error.h"

namespace provider {

// Timing of a collective session. Tests pass shorter values; the messages keep the release's figures.
struct CollectiveRetryPolicy {
  core::Clock::duration initialDelay = std::chrono::seconds(1);  // after a connection ends, first wait after a failure
  core::Clock::duration maxDelay = std::chrono::seconds(15);     // ceiling of the doubling wait
  core::Clock::duration forbiddenGrace = std::chrono::seconds(60);  // how long the tunnel may be refused with 403
  core::Clock::duration refreshInterval = std::chrono::seconds(10);  // capability report and heartbeat period
  core::Clock::duration staleAfter = std::chrono::seconds(45);  // longest time without a successful report
};

inline constexpr const char* kReportsStale =
    "GPU reports stayed unavailable for 45 seconds; stopped sharing to avoid stale capacity";
// kReportsStale as a value: the session's end by stale reports, told apart by identity.
const core::Error& reportsStale();
inline constexpr const char* kAuthorizationUnavailable =
    "Collective authorization stayed unavailable; restart to repeat the GPU check";

// One capability report and heartbeat.
using CollectiveAction = std::function<core::Result<void>(const core::Context& ctx)>;
// One tunnel connection; it calls `connected` once the tunnel carries work, and returns when it ends.
using CollectiveConnect =
    std::function<core::Result<void>(const core::Context& ctx, const std::function<void()>& connected)>;
// Shows the session as reconnecting (true) or sharing (false).
using CollectiveShow = std::function<void(bool reconnecting)>;

// Keeps the tunnel connected (reconnectCollective on a thread of its own) and reports every
// `refreshInterval`, until the context ends, a permanent failure, or no successful report for
// `staleAfter` counted from `start`. Returns the error that ended the session. It shows sharing only
// while the tunnel is connected and the last report went through: reports that reach the coordinator
// while the tunnel is down must not claim the GPU is shared.
core::Result<void> maintainCollective(const core::Context& ctx, core::Clock::time_point start,
                                      const CollectiveConnect& connect, const CollectiveAction& refresh,
                                      const CollectiveShow& show, const CollectiveRetryPolicy& policy = {});

// Runs connect again and again with growing waits after failures, until the context ends, a permanent
// failure (403 aside), or 403 refusals for `forbiddenGrace` without a normal connection in between.
// Shows reconnecting whenever a connection ended or failed, and sharing once one is connected.
core::Result<void> reconnectCollective(const core::Context& ctx, const CollectiveConnect& connect,
                                       const CollectiveShow& show, const CollectiveRetryPolicy& policy = {});

}  // namespace provider
