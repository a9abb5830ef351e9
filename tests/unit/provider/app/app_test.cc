/*
 * Drives an App through begin, update, stop and setStats and checks the State it leaves. An
 * operation runs while the caller goes on, so a test waits on done() before it reads the final
 * phase. Success and a stop both end in "Stopped", an error without a stop in "Error". One slot
 * holds the running operation, and the phase given to begin decides whether the session figures
 * are cleared.
 */
#include "provider/app/app.h"

#include <gtest/gtest.h>

#include <thread>

#include "provider/status/phases.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

using namespace std::chrono_literals;

class AppTest : public ::testing::Test {
 protected:
  // Declared before the App, so the folder exists when the App is built and is destroyed after it.
  testsupport::TempDir dir;
  App a{dir.path(), std::string(64, 'a'), "127.0.0.1:1"};

  // Copies the record inside withState, so the checks work on a value that later updates do not
  // change.
  State snapshot() {
    return a.withState([](const State& s) { return s; });
  }
  // Needs an operation to have been begun, since done() is empty otherwise. A failed ASSERT here
  // ends this helper, not the test that called it.
  void waitIdle() {
    auto done = a.done();
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->waitFor(10s));
  }
};

TEST_F(AppTest, SuccessfulOperationEndsStoppedAndReady) {
  ASSERT_TRUE(a.begin("Installing", [&](const core::Context&) -> core::Result<void> {
    a.update("Installing", "Downloading runtime: 50%");
    return {};
  }));
  // The phase and detail the operation set itself must be replaced once it succeeds.
  waitIdle();
  State s = snapshot();
  EXPECT_EQ(s.Phase, "Stopped");
  EXPECT_EQ(s.Detail, "Ready when you are.");
  EXPECT_FALSE(s.Busy);
}

TEST_F(AppTest, FailedOperationShowsItsText) {
  ASSERT_TRUE(a.begin("Detecting GPUs", [](const core::Context&) -> core::Result<void> {
    return core::fail("No eligible GPU.");
  }));
  waitIdle();
  EXPECT_EQ(snapshot().Phase, "Error");
  EXPECT_EQ(snapshot().Detail, "No eligible GPU.");
}

TEST_F(AppTest, SecondBeginIsRefusedAndChangesNothing) {
  core::Event release;
  ASSERT_TRUE(a.begin("Installing", [&](const core::Context& ctx) -> core::Result<void> {
    // Holds the slot until the test sets the event, so the second begin surely meets a running
    // operation.
    release.wait(ctx);
    return {};
  }));
  // A detail of its own, so a refused begin that touched the record would show.
  a.update("Installing", "Verifying runtime");
  auto second = a.begin("Starting model", [](const core::Context&) -> core::Result<void> { return {}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "An operation is already running. Stop it first.");
  EXPECT_EQ(snapshot().Phase, "Installing");
  EXPECT_EQ(snapshot().Detail, "Verifying runtime");
  EXPECT_TRUE(snapshot().Busy);
  release.set();
  waitIdle();
}

TEST_F(AppTest, ErrorAfterStopIsShownAsStopped) {
  ASSERT_TRUE(a.begin("Starting model", [](const core::Context& ctx) -> core::Result<void> {
    // Returns only once stop() has ended the context, so the error surely comes after the stop.
    ctx.wait();
    return core::fail("Connection failed");
  }));
  a.stop();
  waitIdle();
  EXPECT_EQ(snapshot().Phase, "Stopped");
  EXPECT_EQ(snapshot().Detail, "Ready when you are.");
}

TEST_F(AppTest, StopWithoutOperationDoesNothing) {
  a.stop();
  EXPECT_FALSE(a.done());
  EXPECT_FALSE(snapshot().Busy);
}

TEST_F(AppTest, SlotIsFreeAgainAfterTheOperationReturns) {
  for (int i = 0; i < 3; ++i) {
    // A begin right after the wait must succeed, so done() may not fire while the slot is still
    // taken.
    ASSERT_TRUE(a.begin("Installing", [](const core::Context&) -> core::Result<void> { return {}; }));
    waitIdle();
  }
}

TEST_F(AppTest, StartingModelClearsSessionFiguresOtherPhasesKeepThem) {
  auto fill = [&] {
    a.withState([](State& s) {
      s.GPUStatus = "GPU verified";
      s.WeightCache = std::make_shared<WeightCacheStatus>();
      s.Resident = std::make_shared<StageStatus>();
      s.LastTokensPerSecond = 12;
      s.LastInferenceMs = 34;
      s.Model = "Qwen3 8B";
      s.Completed = 5;
      s.RewardBalance = std::make_shared<RewardBalance>();
    });
    a.setStats(ProviderStats{});
  };
  auto noop = [](const core::Context&) -> core::Result<void> { return {}; };

  fill();
  ASSERT_TRUE(a.begin("Installing", noop));
  waitIdle();
  State kept = snapshot();
  EXPECT_EQ(kept.GPUStatus, "GPU verified");
  EXPECT_TRUE(kept.WeightCache && kept.Resident && kept.Stats);
  EXPECT_EQ(kept.LastTokensPerSecond, 12);

  // The figures are not filled in again: those cleared here are the ones "Installing" left in
  // place. Model, Completed and RewardBalance outlive the session.
  ASSERT_TRUE(a.begin("Starting model", noop));
  waitIdle();
  State cleared = snapshot();
  EXPECT_EQ(cleared.GPUStatus, "");
  EXPECT_FALSE(cleared.WeightCache || cleared.Resident || cleared.Stats);
  EXPECT_EQ(cleared.LastTokensPerSecond, 0);
  EXPECT_EQ(cleared.LastInferenceMs, 0);
  EXPECT_EQ(cleared.Model, "Qwen3 8B");
  EXPECT_EQ(cleared.Completed, 5);
  EXPECT_TRUE(cleared.RewardBalance);
}

// The record as the panel reads it says how long contact has been lost, counted from the first
// reconnecting phase; the stored detail stays the mode's own.
TEST_F(AppTest, TheReadRecordSaysHowLongContactHasBeenLostWhileReconnecting) {
  constexpr auto kShownAfter = 100ms;
  a.setContactLostShownAfter(kShownAfter);
  // Reads through readStatus, which adds the sentence about lost contact; snapshot() shows the
  // stored detail without it.
  auto shownDetail = [&] {
    std::string detail;
    a.readStatus([&](const State& s) { detail = s.Detail; });
    return detail;
  };
  const std::string lost = "Connection interrupted.";
  // About 150 ms have passed when this is expected, which is 0 in whole seconds.
  const std::string sentence = " Contact lost 0 s ago.";
  a.update(kPhaseSharingGPU, "Connected.");
  a.update(kPhaseReconnecting, lost);
  EXPECT_EQ(shownDetail(), lost) << "a moment's loss says nothing";
  std::this_thread::sleep_for(kShownAfter + 50ms);
  // Told again, and moving to the other reconnecting phase, is the same loss.
  a.update(kPhaseReconnecting, lost);
  EXPECT_EQ(shownDetail(), lost + sentence);
  // Sets the phase without update(), and the loss must still count from its first moment.
  a.withState([&](State& s) { s.Phase = kPhaseReconnectingStage; });
  EXPECT_EQ(shownDetail(), lost + sentence);
  EXPECT_EQ(snapshot().Detail, lost) << "the stored detail is the mode's";

  a.update(kPhaseSharingGPU, "Connected.");
  EXPECT_EQ(shownDetail(), "Connected.");
  a.update(kPhaseReconnecting, lost);
  EXPECT_EQ(shownDetail(), lost) << "a new loss counts from its own start";
  a.update(kPhaseError, "Failed.");
  // Past the threshold again, so a loss still being counted after the error would show.
  std::this_thread::sleep_for(kShownAfter + 50ms);
  EXPECT_EQ(shownDetail(), "Failed.");
}

TEST_F(AppTest, SetStatsReplacesWholeAndIgnoresAbsent) {
  ProviderStats first;
  first.workerId = "community-1";
  first.completed = 3;
  a.setStats(first);
  a.setStats(std::nullopt);
  EXPECT_EQ(snapshot().Stats->workerId, "community-1");
  ProviderStats second;
  second.model = "m";
  a.setStats(second);
  // The second record never set workerId or completed, so "community-1" and 3 must give way to the
  // defaults instead of being merged in.
  EXPECT_EQ(snapshot().Stats->workerId, "");
  EXPECT_EQ(snapshot().Stats->completed, 0);
}

}  // namespace
}  // namespace provider
