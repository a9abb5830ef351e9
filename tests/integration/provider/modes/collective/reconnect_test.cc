/*
 * Checks the two loops that keep a collective session alive, using scripted callbacks and the real
 * clock. reconnectCollective calls a connect action again and again, with growing waits, until a
 * failure is permanent, a run of 403 refusals outlasts its grace, or the context ends.
 * maintainCollective runs such a tunnel loop beside periodic reports and also ends when no report
 * has succeeded for staleAfter. Most time checks are lower bounds, because a loaded machine may
 * run late but must not run early.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/resume.h"
#include "core/sync.h"

#include "provider/coordinator/client.h"
#include "provider/modes/collective/reconnect.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using core::Clock;

// Records when connect ran and answers from a script.
struct ScriptedConnect {
  explicit ScriptedConnect(std::function<core::Result<void>(int call, Clock::time_point now)> fn) : answer(std::move(fn)) {}
  std::function<core::Result<void>(int call, Clock::time_point now)> answer;
  std::mutex mu;
  std::vector<Clock::time_point> calls;

  // The returned function keeps a pointer to this object, which must therefore outlive the loop
  // that calls it.
  CollectiveConnect action() {
    return [this](const core::Context&, const std::function<void()>&) {
      auto now = Clock::now();
      int n;
      {
        // Only the recording is locked; the scripted answer runs after the lock is released. Call
        // numbers come from the size after the push, so the first call is 1 while its time is at
        // index 0.
        std::lock_guard lock(mu);
        calls.push_back(now);
        n = static_cast<int>(calls.size());
      }
      return answer(n, now);
    };
  }
};

core::Result<void> refused(int status) { return core::fail(makeCoordinatorHTTPError(status, "")); }

struct Shown {
  std::atomic<int> reconnecting{0};
  std::atomic<int> sharing{0};
  CollectiveShow action() {
    // True counts as reconnecting, false as sharing. The counters are atomic, so the loop may call
    // this from another thread than the one reading them.
    return [this](bool r) { (r ? reconnecting : sharing)++; };
  }
};

TEST(ReconnectCollective, RefusalsWith403AreRetriedUntilTheGraceEndsAndNoWaitRunsPastIt) {
  // Refused at 0 ms, the loop waits 400 ms and is refused again. The doubled wait of 800 ms would
  // end at 1200 ms, so it is cut at 600 ms, where the loop gives up without a third call.
  CollectiveRetryPolicy policy{.initialDelay = 400ms, .maxDelay = 5s, .forbiddenGrace = 600ms};
  ScriptedConnect connect{[](int, Clock::time_point) { return refused(403); }};
  Shown shown;
  auto r = reconnectCollective(core::Context::background(), connect.action(), shown.action(), policy);
  // Taken before the assertions, so that their time does not count against the upper bound below.
  auto ended = Clock::now();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kAuthorizationUnavailable);
  ASSERT_EQ(connect.calls.size(), 2u) << "a wait of 400 ms, then one of 800 ms cut short at the grace's end";
  EXPECT_GE(ended - connect.calls.front(), policy.forbiddenGrace);
  // Without the cut the second wait would have ended 1.2 s after the first refusal.
  EXPECT_LT(ended - connect.calls.front(), 1100ms);
  EXPECT_EQ(shown.reconnecting, static_cast<int>(connect.calls.size()));
}

TEST(ReconnectCollective, ANormalConnectionRestartsTheGrace) {
  CollectiveRetryPolicy policy{.initialDelay = 50ms, .maxDelay = 100ms, .forbiddenGrace = 500ms};
  Clock::time_point first{};
  // Calls 1 to 3 are refused, call 4 connects and ends normally, calls 5 and 6 fail for another
  // reason, and from call 7 on every call is refused.
  ScriptedConnect connect{[&](int call, Clock::time_point now) -> core::Result<void> {
    if (call == 1) first = now;
    if (call == 4) return {};  // a connection that ended normally
    if (call == 5 || call == 6) return core::fail("Collective connection unavailable");  // keeps no refusal time
    return refused(403);
  }};
  Shown shown;
  auto r = reconnectCollective(core::Context::background(), connect.action(), shown.action(), policy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kAuthorizationUnavailable);
  // Index 6 is call 7, the refusal that starts the new grace. At least one more call must follow
  // it, since a single refusal does not end the loop while the grace lasts.
  ASSERT_GE(connect.calls.size(), 8u);
  // The grace counts from the first refusal after the normal connection, not from the first of all.
  EXPECT_GE(Clock::now() - connect.calls[6], policy.forbiddenGrace);
}

TEST(ReconnectCollective, PermanentFailuresEndAtOnceAndOthersAreRetriedWithDoublingWaits) {
  CollectiveRetryPolicy policy{.initialDelay = 20ms, .maxDelay = 80ms};
  // Unlike 403, a 401 gets no grace: one call, its own error as the result, and reconnecting is
  // never shown.
  ScriptedConnect permanent{[](int, Clock::time_point) { return refused(401); }};
  Shown shown;
  auto r = reconnectCollective(core::Context::background(), permanent.action(), shown.action(), policy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Coordinator HTTP 401");
  EXPECT_EQ(permanent.calls.size(), 1u);
  EXPECT_EQ(shown.reconnecting, 0);

  auto scope = core::withCancel(core::Context::background());
  ScriptedConnect flaky{[&](int call, Clock::time_point) -> core::Result<void> {
    // Cancelled from inside the sixth call, so the loop has to notice it right after a failure.
    // The result must then be the cancellation and not that failure.
    if (call == 6) scope.cancel();
    return core::fail("Collective connection unavailable");
  }};
  auto stopped = reconnectCollective(scope.ctx, flaky.action(), shown.action(), policy);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(core::canceled()));
  ASSERT_EQ(flaky.calls.size(), 6u);
  // The five gaps between six calls: 20 ms doubles to 40 and 80, then stays at maxDelay.
  const std::vector<Clock::duration> least{20ms, 40ms, 80ms, 80ms, 80ms};
  for (std::size_t i = 0; i < least.size(); ++i) EXPECT_GE(flaky.calls[i + 1] - flaky.calls[i], least[i]) << i;
}

// The tunnel loop idles until the session ends, as a live tunnel does.
core::Result<void> holdConnection(const core::Context& ctx, const std::function<void()>& connected) {
  connected();
  // Returns success even when the context was cancelled or timed out, so an error that a test sees
  // comes from the loops and not from here.
  ctx.wait();
  return {};
}

TEST(MaintainCollective, FailingReportsShowReconnectingAndEndAfterStaleAfter) {
  // A 503 is not permanent, so the reports go on every 50 ms until 400 ms have passed since start
  // without a success.
  CollectiveRetryPolicy policy{.refreshInterval = 50ms, .staleAfter = 400ms};
  std::atomic<int> refreshes{0};
  Shown shown;
  auto start = Clock::now();
  auto r = maintainCollective(core::Context::background(), start, holdConnection,
                              [&](const core::Context&) -> core::Result<void> {
                                refreshes++;
                                return refused(503);
                              },
                              shown.action(), policy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kReportsStale);
  EXPECT_GE(Clock::now() - start, policy.staleAfter);
  EXPECT_GE(refreshes, 2);
  EXPECT_GE(shown.reconnecting, 1);
  EXPECT_LE(shown.sharing, 1) << "only the tunnel's connection, before the first failing report";
}

TEST(MaintainCollective, SuccessfulReportsKeepTheSessionAndAPermanentOneEndsIt) {
  CollectiveRetryPolicy policy{.refreshInterval = 50ms, .staleAfter = 300ms};
  std::atomic<int> refreshes{0};
  Shown shown;
  auto start = Clock::now();
  auto r = maintainCollective(core::Context::background(), start, holdConnection,
                              [&](const core::Context&) -> core::Result<void> {
                                // Well past staleAfter of successes, then a 403, which is permanent here.
                                if (++refreshes < 15) return {};
                                return refused(403);
                              },
                              shown.action(), policy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Coordinator HTTP 403");
  EXPECT_EQ(refreshes, 15);
  // Each of the 14 successes shows sharing, as the tunnel is up. The permanent refusal ends the
  // session without showing reconnecting first.
  EXPECT_GE(shown.sharing, 14);
  EXPECT_EQ(shown.reconnecting, 0);
}

// Reports that go through while the tunnel cannot connect never show sharing; once it connects they do,
// and its end shows reconnecting again at once.
TEST(MaintainCollective, SharingIsShownOnlyWhileTheTunnelIsUp) {
  CollectiveRetryPolicy policy{.initialDelay = 20ms, .maxDelay = 20ms, .refreshInterval = 20ms, .staleAfter = 5s};
  std::mutex mu;
  std::vector<bool> shownLog;  // guarded by mu; true: reconnecting
  CollectiveShow show = [&](bool r) {
    std::lock_guard lock(mu);
    shownLog.push_back(r);
  };
  auto countShown = [&](bool r) {
    std::lock_guard lock(mu);
    return std::count(shownLog.begin(), shownLog.end(), r);
  };
  core::Event connectedOnce, letGo, ended;
  std::atomic<int> calls{0};
  std::atomic<int> reports{0};
  // The starting value of -1 cannot pass the checks below, so a snapshot that was never taken is
  // noticed.
  std::atomic<long> sharingBefore{-1}, reportsBefore{-1};
  auto scope = core::withCancel(core::Context::background());
  auto connect = [&](const core::Context& ctx, const std::function<void()>& connected) -> core::Result<void> {
    // Nine failures 20 ms apart leave time for several reports to succeed while there is no
    // tunnel. Call 10 connects, and call 11 stays in the wait so that no further connection
    // disturbs the end of the test.
    if (++calls < 10) return core::fail("Collective connection unavailable");
    if (calls > 10) {
      ended.set();
      ctx.wait();
      return core::fail(*ctx.err());
    }
    // Both snapshots must come before connected(), which itself shows sharing.
    sharingBefore = countShown(false);
    reportsBefore = reports.load();
    connected();
    connectedOnce.set();
    letGo.wait(ctx);
    return {};  // the connection ends
  };
  auto ok = [&](const core::Context&) -> core::Result<void> {
    reports++;
    return {};
  };
  // Declared after everything its callbacks use, so it is joined before those objects are
  // destroyed.
  std::jthread session([&] { (void)maintainCollective(scope.ctx, Clock::now(), connect, ok, show, policy); });
  ASSERT_TRUE(connectedOnce.waitFor(5s));
  EXPECT_EQ(sharingBefore, 0) << "reports before the connection must not show sharing";
  EXPECT_GE(reportsBefore, 2);
  EXPECT_GE(countShown(false), 1) << "the connection shows sharing";
  letGo.set();
  ASSERT_TRUE(ended.waitFor(5s));
  // The report that follows the end keeps it reconnecting.
  const auto seen = reports.load();
  // A report is counted before it returns, so waiting for two more gives the first one time to
  // affect what is shown.
  for (auto until = Clock::now() + 5s; reports < seen + 2 && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  EXPECT_GE(reports, seen + 2);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(shownLog.empty());
    EXPECT_TRUE(shownLog.back()) << "a tunnel that ended must show reconnecting";
  }
  scope.cancel();
}

// A wake from sleep reports at once instead of at the next tick of a schedule that ran before the sleep.
TEST(MaintainCollective, AWakeFromSleepReportsAtOnce) {
  // With a 10 s interval, only the announced wake can bring a report within the 2 s allowed below.
  CollectiveRetryPolicy policy{.refreshInterval = 10s, .staleAfter = 20s};
  core::Event reported;
  auto refresh = [&](const core::Context&) -> core::Result<void> {
    reported.set();
    return {};
  };
  Shown shown;
  auto scope = core::withCancel(core::Context::background());
  std::jthread session([&] { (void)maintainCollective(scope.ctx, Clock::now(), holdConnection, refresh, shown.action(), policy); });
  EXPECT_FALSE(reported.waitFor(100ms)) << "the first report is due only after the interval";
  core::resumes().announce();
  EXPECT_TRUE(reported.waitFor(2s)) << "the wake must bring the report forward";
  // Reports succeed, so the session would not end by itself, and the thread's destructor would
  // wait for it forever.
  scope.cancel();
}

TEST(MaintainCollective, EndsWithTheTunnelLoopsResultTheContextOrAnOldStart) {
  CollectiveRetryPolicy policy{.initialDelay = 10ms, .refreshInterval = 10s, .staleAfter = 20s};
  Shown shown;
  auto ok = [](const core::Context&) -> core::Result<void> { return {}; };
  auto local = [](const core::Context&, const std::function<void()>&) -> core::Result<void> {
    return core::fail(makePermanentConnectionError("Local GPU service unavailable"));
  };
  // The tunnel loop's permanent error ends the whole session with its text unchanged, long before
  // the first report is due.
  auto r = maintainCollective(core::Context::background(), Clock::now(), local, ok, shown.action(), policy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Local GPU service unavailable");

  // A start that lies staleAfter in the past makes the session stale from the outset, while the
  // first report is still 10 s away.
  auto stale = maintainCollective(core::Context::background(), Clock::now() - policy.staleAfter, holdConnection, ok,
                                  shown.action(), policy);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), kReportsStale) << "the stale timer fires before the first report";

  auto scope = core::withTimeout(core::Context::background(), 100ms);
  // holdConnection returns success at the timeout, yet the session must report that the deadline
  // passed.
  auto stopped = maintainCollective(scope.ctx, Clock::now(), holdConnection, ok, shown.action(), policy);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(core::deadlineExceeded()));
}

}  // namespace
}  // namespace provider
