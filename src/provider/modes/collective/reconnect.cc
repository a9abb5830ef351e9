#include "provider/modes/collective/reconnect.h"

#include "core/backoff.h"
#include "core/defer.h"
#include "core/periodic_check.h"
#include "core/resume.h"

#include <algorithm>
#include <thread>

#include "core/sync.h"
#include "provider/coordinator/client.h"

namespace provider {

const core::Error& reportsStale() {
  static const core::Error err(kReportsStale);
  return err;
}

core::Result<void> reconnectCollective(const core::Context& ctx, const CollectiveAction& connect,
                                       const CollectiveShow& show, const CollectiveRetryPolicy& policy) {
  using core::Clock;
  auto backoff = core::Backoff::doubling(std::chrono::duration_cast<core::Backoff::Delay>(policy.initialDelay),
                                         std::chrono::duration_cast<core::Backoff::Delay>(policy.maxDelay));
  // The first 403 since the last normal connection: the coordinator's authorization may lag behind a fresh
  // registration, but not for ever.
  bool refused = false;
  Clock::time_point refusedSince{};
  auto graceOver = [&] { return refused && Clock::now() - refusedSince >= policy.forbiddenGrace; };

  while (!ctx.done()) {
    if (graceOver()) return core::fail(kAuthorizationUnavailable);
    auto connected = connect(ctx);
    if (ctx.done()) break;
    if (!connected && permanentConnectionFailure(connected.error(), /*relaxed=*/true)) return connected;
    if (!connected) {
      auto http = connected.error().as<CoordinatorHTTPError>();
      if (http != nullptr && http->StatusCode == 403 && !refused) {
        refused = true;
        refusedSince = Clock::now();
      }
      show(true);
    } else {
      refused = false;
      backoff.reset();
    }
    if (graceOver()) return core::fail(kAuthorizationUnavailable);
    // After a connection that ended normally the wait is the first one again, and stays so for the next failure.
    Clock::duration delay = connected ? policy.initialDelay : backoff.next();
    if (refused) delay = std::min(delay, refusedSince + policy.forbiddenGrace - Clock::now());
    if (!core::pause(ctx, delay)) break;
  }
  return core::fail(*ctx.err());
}

core::Result<void> maintainCollective(const core::Context& ctx, core::Clock::time_point start,
                                      const CollectiveAction& connect, const CollectiveAction& refresh,
                                      const CollectiveShow& show, const CollectiveRetryPolicy& policy) {
  using core::Clock;
  auto session = core::withCancel(ctx);
  core::Channel<core::Result<void>> loopResult(1);
  core::Selector wake;
  auto onResult = wake.listen(loopResult);
  auto onEnd = wake.listen(ctx);
  auto onResume = wake.listen(core::resumes());

  std::jthread loop([&] {
    loopResult.trySend(reconnectCollective(session.ctx, connect, show, policy));
    session.cancel();
  });
  // On every way out: stop the loop and wait for it. Its post never blocks: a result taken below is put back.
  core::Defer stopLoop([&] {
    session.cancel();
    loop.join();
  });
  auto takeLoopResult = [&](core::Result<void> r) {
    loopResult.trySend(r);
    return r;
  };

  // The reports' schedule counts from the session's start (the first report was sent before it).
  core::PeriodicCheck schedule(start, Clock::now() + policy.refreshInterval, policy.refreshInterval, policy.staleAfter);
  for (;;) {
    if (auto err = ctx.err()) return core::fail(*err);
    if (auto r = loopResult.tryReceive()) return takeLoopResult(std::move(*r));
    Clock::time_point now = Clock::now();
    schedule.followResumes(now);
    if (schedule.stale(now)) return core::fail(reportsStale());
    if (!schedule.due(now)) {
      wake.waitUntil(schedule.wakeAt());
      continue;
    }
    auto bounded = core::withDeadline(session.ctx, schedule.startCheck(now));
    auto refreshed = refresh(bounded.ctx);
    bounded.cancel();
    if (refreshed) {
      schedule.good(Clock::now());
      show(false);
      continue;
    }
    if (permanentConnectionFailure(refreshed.error())) return refreshed;
    if (session.ctx.done()) {
      if (auto err = ctx.err()) return core::fail(*err);
      // The loop posts its result before it cancels the session.
      return takeLoopResult(*loopResult.receive());
    }
    if (schedule.stale(Clock::now())) return core::fail(reportsStale());
    show(true);
  }
}

}  // namespace provider
