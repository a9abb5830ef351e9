// A contribution started again by itself after passing failures: the App's operation slot with a
// scaled-down schedule, an operation that registers with the fake coordinator (the first step every
// contribution shares with the coordinator) and then serves until told to fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/resume.h"
#include "fakes/coordinator/fake_coordinator.h"
#include "provider/app/app.h"
#include "provider/coordinator/identity.h"
#include "provider/coordinator/registration.h"
#include "provider/modes/individual/job_loop.h"
#include "provider/status/phases.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kRegister = "/api/ai/worker/register";

class ContributionRetryTest : public ::testing::Test {
 protected:
  // The coordinator has to be running first, because the App is built with its origin.
  void SetUp() override {
    auto c = fakes::FakeCoordinator::start();
    ASSERT_TRUE(c) << c.error().message();
    coord = std::move(*c);
    a = std::make_unique<App>(dir.path(), std::string(64, 's'), "127.0.0.1:1", coord->origin());
    id.token = std::string(64, 'e');
    id.payout = "0x00000000000000000000000000000000000000c7";
  }
  // The App is released before the fixture's members are destroyed, since its operation uses runs
  // and drop, which are declared after it. The coordinator's violations are read only then.
  void TearDown() override {
    a.reset();
    EXPECT_THAT(coord->violations(), IsEmpty());
  }

  // Registers, serves, and ends with a passing failure once `drop` is set (or when stopped).
  core::Result<void> contribute(const core::Context& ctx) {
    // Counted before enrolling, so runs that fail to register are included.
    ++runs;
    Enrollment profile{"tessaryn-demo-qwen", std::string(64, 'c'), "individual"};
    if (auto enrolled = enroll(ctx, *a, "Simulated GPU (8192 MiB, 8000 MiB free)", id, profile); !enrolled) {
      return enrolled;
    }
    a->update(kPhaseServing, "Serving.");
    while (!ctx.done() && !drop.exchange(false)) (void)core::pause(ctx, 5ms);
    // A stop ends the run without an error, even if drop was set as well. Otherwise the loop ended
    // because exchange read drop as true and cleared it, so one drop fails one run and the next
    // can serve.
    if (ctx.done()) return {};
    return core::fail(readinessStale());
  }
  // The schedule holds the wait before each restart in turn: {300ms, 600ms, 5s} waits 300 ms after
  // the first failure and 600 ms after the second.
  core::Result<void> start(std::vector<std::chrono::milliseconds> schedule) {
    a->setRetryPolicy(RetryPolicy{std::move(schedule), 20ms});
    return a->begin(kPhaseStartingModel, [this](const core::Context& ctx) { return contribute(ctx); },
                    Restart::kAfterPassingFailure);
  }
  // Returns a copy, so a test can check several fields of the same moment; two separate calls may
  // see different states.
  State snapshot() {
    return a->withState([](const State& s) { return s; });
  }
  // Each poll takes a new snapshot. A state that comes and goes between two polls is missed, so a
  // pending restart must last clearly longer than a poll.
  bool waitFor(const std::function<bool(const State&)>& want) {
    return eventually([&] { return want(snapshot()); }, 10s, 2ms);
  }
  std::size_t registrations() { return coord->requests(kRegister).size(); }

  testsupport::TempDir dir;
  std::unique_ptr<fakes::FakeCoordinator> coord;
  std::unique_ptr<App> a;
  Identity id;
  // Atomic because the operation changes these while the test's thread reads or sets them.
  std::atomic<int> runs{0};
  std::atomic<bool> drop{false};
};

TEST_F(ContributionRetryTest, PassingFailuresRestartWithBackoffUntilServingWhichResetsIt) {
  // Down: the connection is cut, then the coordinator answers 503; then up again.
  coord->once(kRegister, [] { auto r = fakes::Reply::error(503, "busy"); r.hangUp = true; return r; }());
  // The two scripted replies are used up in order, so the first two runs fail and the third
  // registers normally.
  coord->once(kRegister, fakes::Reply::error(503, "busy"));
  ASSERT_TRUE(start({300ms, 600ms, 5s}));

  for (int attempt : {1, 2}) {
    ASSERT_TRUE(waitFor([&](const State& s) { return s.Retry && s.Retry->attempt == attempt; })) << attempt;
    State pending = snapshot();
    EXPECT_EQ(pending.Phase, kPhaseError);
    EXPECT_TRUE(pending.Busy) << "Stop stays available while a restart is pending";
    EXPECT_THAT(pending.Retry->reason, HasSubstr("Automatic registration failed"));
    EXPECT_THAT(pending.Detail, HasSubstr(pending.Retry->reason));
    // Waits of 300 ms and 600 ms both read as 1 s, so the text is the same for both attempts.
    EXPECT_THAT(pending.Detail, EndsWith("Trying again in 1 s."));
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_GT(pending.Retry->at, now.count()) << "the restart lies ahead";
    // The clock was read after the snapshot, so the time left can be at most the full step: 300 ms
    // for attempt 1, 600 ms for attempt 2.
    EXPECT_LE(pending.Retry->at, now.count() + 300 * attempt);
  }
  ASSERT_TRUE(waitFor([](const State& s) { return s.Phase == kPhaseServing; }));
  EXPECT_FALSE(snapshot().Retry) << "no restart pending once serving";
  EXPECT_EQ(registrations(), 3u);
  EXPECT_EQ(runs, 3);

  // A run that served resets the schedule: the next passing failure waits the first step again.
  drop = true;
  ASSERT_TRUE(waitFor([](const State& s) { return s.Retry.has_value(); }));
  // Without the reset this would be attempt 3, with the 5 s step.
  EXPECT_EQ(snapshot().Retry->attempt, 1);
  EXPECT_EQ(snapshot().Retry->reason, kReadinessStale);
  ASSERT_TRUE(waitFor([](const State& s) { return s.Phase == kPhaseServing; }));
  EXPECT_EQ(runs, 4);

  a->stop();
  ASSERT_TRUE(a->done()->waitFor(5s));
  EXPECT_EQ(snapshot().Phase, kPhaseStopped);
}

TEST_F(ContributionRetryTest, StopCancelsAPendingRestartAtOnce) {
  coord->once(kRegister, fakes::Reply::error(503, "busy"));
  // A step of 10 minutes is far beyond the 2 s allowed below, so the operation can finish in time
  // only if stopping cuts the wait short.
  ASSERT_TRUE(start({10min}));
  ASSERT_TRUE(waitFor([](const State& s) { return s.Retry.has_value(); }));
  EXPECT_THAT(snapshot().Detail, EndsWith("Trying again in 10 min."));
  a->stop();
  ASSERT_TRUE(a->done()->waitFor(2s)) << "Stop does not wait out the pending restart";
  State s = snapshot();
  EXPECT_EQ(s.Phase, kPhaseStopped);
  // The failure text and its retry notice are gone after the stop.
  EXPECT_EQ(s.Detail, kReadyDetail);
  EXPECT_FALSE(s.Retry);
  EXPECT_FALSE(s.Busy);
  EXPECT_EQ(registrations(), 1u);
}

// A wake from sleep does not wait out a pending restart: the failure may have been the sleep itself.
TEST_F(ContributionRetryTest, AWakeFromSleepRestartsAtOnce) {
  coord->once(kRegister, fakes::Reply::error(503, "busy"));
  ASSERT_TRUE(start({10min}));
  ASSERT_TRUE(waitFor([](const State& s) { return s.Retry.has_value(); }));
  core::resumes().announce();
  ASSERT_TRUE(waitFor([](const State& s) { return s.Phase == kPhaseServing; })) << "restarted on the wake";
  EXPECT_EQ(registrations(), 2u);
  EXPECT_FALSE(snapshot().Retry);
  a->stop();
  ASSERT_TRUE(a->done()->waitFor(5s));
}

TEST_F(ContributionRetryTest, PermanentFailuresEndInErrorWithoutRestart) {
  // Unlike the 503 above, a 403 ends the operation by itself, although the schedule still has a
  // step to offer.
  coord->once(kRegister, fakes::Reply::error(403, "forbidden"));
  ASSERT_TRUE(start({10ms}));
  ASSERT_TRUE(a->done()->waitFor(5s));
  State s = snapshot();
  EXPECT_EQ(s.Phase, kPhaseError);
  EXPECT_THAT(s.Detail, HasSubstr("Automatic registration failed"));
  EXPECT_THAT(s.Detail, Not(HasSubstr("Trying again")));
  EXPECT_FALSE(s.Retry);
  EXPECT_FALSE(s.Busy);
  // Many steps of the schedule later, nothing was tried again.
  std::this_thread::sleep_for(100ms);
  // The pause was ten times the 10 ms step, so a scheduled restart would have shown up as a second
  // registration.
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace provider
