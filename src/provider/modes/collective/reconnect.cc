#include "provider/modes/collective/reconnect.h"

#include "core/backoff.h"
#include "core/defer.h"
#include "core/periodic_check.h"
#include "core/resume.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "core/sync.h"
#include "provider/coordinator/client.h"

namespace provider {

const core::Error& reportsStale() {
  static const core::Error err(kReportsStale);
  return err;
}

core::Result<void> reconnectCollective(const core::Context& ctx, const CollectiveConnect& connect,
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
    auto connected = connect(ctx, [&] { show(false); });
    if (ctx.done()) break;
    if (!connected && permanentConnectionFailure(connected.error(), /*relaxed=*/true)) return connected;
    // Ended or failed, the tunnel is down until the next connection is up.
    show(true);
    if (!connected) {
      auto http = connected.error().as<CoordinatorHTTPError>();
      if (http != nullptr && http->StatusCode == 403 && !refused) {
        refused = true;
        refusedSince = Clock::now();
      }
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
                                      const CollectiveConnect& connect, const CollectiveAction& refresh,
                                      const CollectiveShow& show, const CollectiveRetryPolicy& policy) {
  using core::Clock;
  // What the phase says is decided from both loops' news under one lock, so that it shows sharing only
  // while the tunnel is up and the reports go through, whichever loop spoke last.
  std::mutex shownMu;
  bool tunnelUp = false;     // guarded by shownMu
  bool reportsGood = true;   // guarded by shownMu; the session began with a good report
  auto showBoth = [&](std::optional<bool> up, std::optional<bool> good) {
    std::lock_guard lock(shownMu);
    if (up) tunnelUp = *up;
    if (good) reportsGood = *good;
    show(!(tunnelUp && reportsGood));
  };
  CollectiveShow tunnelShown = [&](bool reconnecting) { showBoth(!reconnecting, std::nullopt); };
  auto session = core::withCancel(ctx);
  core::Channel<core::Result<void>> loopResult(1);
  core::Selector wake;
  auto onResult = wake.listen(loopResult);
  auto onEnd = wake.listen(ctx);
  auto onResume = wake.listen(core::resumes());

  std::jthread loop([&] {
    loopResult.trySend(reconnectCollective(session.ctx, connect, tunnelShown, policy));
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
      showBoth(std::nullopt, true);
      continue;
    }
    if (permanentConnectionFailure(refreshed.error())) return refreshed;
    if (session.ctx.done()) {
      if (auto err = ctx.err()) return core::fail(*err);
      // The loop posts its result before it cancels the session.
      return takeLoopResult(*loopResult.receive());
    }
    if (schedule.stale(Clock::now())) return core::fail(reportsStale());
    showBoth(std::nullopt, false);
  }
}

}  // namespace provider
