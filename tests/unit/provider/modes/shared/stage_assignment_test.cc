/*
 * Checks how a GPU's name and memory reading become a capacity report, how coordinator failures
 * become sentences, and how a running stage is supervised. superviseResident runs the stage while
 * calling a check at an interval; the tests script the check or the stage and look at which error
 * comes back. Where fakeStage is used, its flag shows that the stage had stopped by the time
 * supervision returned. Intervals and graces pass in real time: short ones let a grace run out
 * quickly, long ones keep it out of play.
 */
#include "provider/modes/shared/stage_assignment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "provider/app/contribution_retry.h"
#include "provider/coordinator/client.h"

namespace provider {
namespace {

using namespace std::chrono_literals;

TEST(ResidentCapacity, ReadsTheDevicesMemory) {
  auto report = residentCapacity("Vulkan0", "Radeon RX 7800 XT (16368 MiB, 15000 MiB free)");
  ASSERT_TRUE(report);
  // Compares the whole serialized text, so member order and number types count too. The backend is
  // the device id without its number.
  EXPECT_EQ(report->dump(),
            R"({"backend":"Vulkan","device":"Vulkan0","freeMiB":15000,"protocol":"resident-blocks-v1","runtime":"b10107","totalMiB":16368})");
  struct Case {
    std::string id, name, error;
  } refused[] = {
      {"Vulkan0", "GPU without reading", "A measured Vulkan GPU is required"},
      {"vulkan0", "GPU (8192 MiB, 8000 MiB free)", "A measured Vulkan GPU is required"},
      {"Vulkan1000", "GPU (8192 MiB, 8000 MiB free)", "A measured Vulkan GPU is required"},
      {"Vulkan0", "GPU (3800 MiB, 3000 MiB free)", "GPU memory readings are unavailable"},
      {"Vulkan0", "GPU (8192 MiB, 9000 MiB free)", "GPU memory readings are unavailable"},
      {"Vulkan0", "GPU (99999999999999999999 MiB, 1 MiB free)", "GPU memory readings are unavailable"},
  };
  // The refusals cover a name without a reading, a lowercase id, a four-digit device number, a
  // total of 3800 MiB, more free memory than total, and a number too large for 64 bits.
  for (const auto& c : refused) {
    auto r = residentCapacity(c.id, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(ResidentAPIError, TurnsCoordinatorFailuresIntoSentences) {
  struct Case {
    core::Error err;
    std::string message;
  } cases[] = {
      {makePermanentConnectionError("Invalid shared-model assignment"), "Invalid shared-model assignment"},
      {makeCoordinatorHTTPError(401, ""), "Shared contribution authorization was rejected. Your saved identity was kept."},
      {makeCoordinatorHTTPError(403, "no"), "Shared contribution authorization was rejected. Your saved identity was kept."},
      {makeCoordinatorHTTPError(409, "busy"),
       "Previous work still reserves this provider. Finish that work before changing contribution mode."},
      {makeCoordinatorHTTPError(404, ""), "Shared-model coordinator rejected the request (HTTP 404)"},
      {connectionFailed(),
       "Shared-model contact stayed unavailable. Stopped to avoid advertising stale capacity; Start reconnects."},
  };
  for (const auto& c : cases) {
    // The added prefix shows that the error is recognised through its wrapping; none of the
    // expected sentences contains "check: ".
    core::Error wrapped = core::wrap("check: ", c.err);
    EXPECT_EQ(residentAPIError(wrapped).message(), c.message);
    // Only the text is replaced: the original error must still be found, so that callers can go on
    // telling failures apart.
    EXPECT_TRUE(residentAPIError(wrapped).is(c.err));
  }
}

// A stage run that lasts until its context ends, and notes that it has ended.
struct fakeStage {
  // Atomic because the stage may run on another thread than the test that reads it.
  std::atomic<bool> ended{false};
  std::function<core::Result<void>(const core::Context&)> fn() {
    return [this](const core::Context& ctx) -> core::Result<void> {
      // Blocks until supervision ends the context, so a true flag means the stage saw that end and
      // got past it.
      ctx.wait();
      ended = true;
      return core::fail(*ctx.err());
    };
  }
};

TEST(SuperviseResident, AChangedAssignmentEndsItWithTheStageAlreadyStopped) {
  fakeStage stage;
  int checks = 0;
  auto check = [&](const core::Context&) -> core::Result<void> {
    // Two checks pass and the third reports the change. Being permanent, that failure ends
    // supervision at once, although the grace is 10 s.
    if (++checks < 3) return {};
    return core::fail(
        makePermanentConnectionError("Shared-model assignment changed. Stop and Start to verify the new assignment."));
  };
  auto r = superviseResident(core::Context::background(), stage.fn(), check, 5ms, 10s);
  ASSERT_FALSE(r);
  // The check's error is the result, not the cancellation the stage returns when it is stopped.
  EXPECT_EQ(r.error().message(), "Shared-model assignment changed. Stop and Start to verify the new assignment.");
  EXPECT_TRUE(stage.ended);
  EXPECT_EQ(checks, 3);
}

TEST(SuperviseResident, PassingFailuresWithinTheGraceKeepTheStageRunning) {
  fakeStage stage;
  std::atomic<int> checks{0};
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  auto check = [&](const core::Context&) -> core::Result<void> {
    // Fails a few times, then recovers; the grace is far longer than these failures last.
    if (++checks == 8) cancel();
    // Checks 1 to 3 fail, 4 passes, 5 to 7 fail, and 8 passes after cancelling the context.
    if (checks % 4 != 0) return core::fail(connectionFailed());
    return {};
  };
  auto r = superviseResident(ctx, stage.fn(), check, 5ms, 10s);
  ASSERT_FALSE(r);
  // The cancellation is reported, not one of the connection failures seen on the way.
  EXPECT_TRUE(r.error().is(core::canceled()));
  EXPECT_TRUE(stage.ended);
}

TEST(SuperviseResident, FailuresPastTheGraceEndIt) {
  fakeStage stage;
  auto check = [](const core::Context&) -> core::Result<void> { return core::fail(makeCoordinatorHTTPError(503, "")); };
  // A 503 is tolerated at first; only once the 50 ms have passed does its sentence become the
  // result.
  auto r = superviseResident(core::Context::background(), stage.fn(), check, 5ms, 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Shared-model coordinator rejected the request (HTTP 503)");
  EXPECT_TRUE(stage.ended);
}

// Once the grace has run out, a check runs under a deadline already past and fails at its first step, a
// device listing, before it reaches the coordinator: the end is still the coordinator staying out of
// reach, a failure that passes, not the listing's.
TEST(SuperviseResident, AnEndByTheGraceIsAPassingFailureWhateverTheLastCheckTrippedOver) {
  fakeStage stage;
  auto check = [](const core::Context& ctx) -> core::Result<void> {
    // Plays the device listing that fails under an ended context; until then the check reports the
    // coordinator as unreachable.
    if (ctx.err()) return core::fail("GPU memory readings are temporarily unavailable");
    return core::fail(connectionFailed());
  };
  auto r = superviseResident(core::Context::background(), stage.fn(), check, 20ms, 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Shared-model contact stayed unavailable. Stopped to avoid advertising stale capacity; Start reconnects.");
  EXPECT_EQ(classifyFailure(r.error()), FailureKind::kPassing);
  EXPECT_TRUE(stage.ended);
}

TEST(SuperviseResident, TheStagesOwnEndIsTheResult) {
  auto stage = [](const core::Context&) -> core::Result<void> { return core::fail("Shared-stage runtime stopped"); };
  auto check = [](const core::Context&) -> core::Result<void> { return {}; };
  // With an hour for both interval and grace, the test finishes only if the stage's own end wakes
  // supervision.
  auto r = superviseResident(core::Context::background(), stage, check, 1h, 1h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Shared-stage runtime stopped");
}

// The coordinator out of reach: outages shorter than the grace keep the stage even when together they
// last longer, as the grace counts from the last good check; one that lasts past it ends supervision
// with the unavailability sentence, not before the grace has passed.
TEST(SuperviseResident, TheGraceCountsFromTheLastGoodCheck) {
  constexpr auto grace = 500ms;
  // One outage of 350 ms fits in the 500 ms grace, but two add up to 700 ms. A grace counted from
  // the start, or summed over outages, would end the stage too early.
  constexpr auto outage = 350ms;
  struct Case {
    const char* label;
    int outages;  // separated by one good check each; -1: the coordinator never comes back
  };
  for (const Case& c : {Case{"two outages shorter than the grace", 2}, Case{"one outage past the grace", -1}}) {
    SCOPED_TRACE(c.label);
    fakeStage stage;
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    const auto start = core::Clock::now();
    auto outageStart = start;
    int outagesLeft = c.outages, goodChecks = 0;
    auto check = [&](const core::Context&) -> core::Result<void> {
      auto now = core::Clock::now();
      if (c.outages < 0 || (outagesLeft > 0 && now - outageStart < outage)) return core::fail(connectionFailed());
      // The first check after an outage passes and, if another outage is due, starts it at that
      // moment: outagesLeft goes from 2 to 1, and later to 0.
      if (outagesLeft > 0 && --outagesLeft > 0) outageStart = now;
      // The check that ends the last outage already counts as the first good one, so two more
      // follow before the cancel.
      if (outagesLeft == 0 && ++goodChecks == 3) cancel();
      return {};
    };
    auto r = superviseResident(ctx, stage.fn(), check, 10ms, grace);
    auto elapsed = core::Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(stage.ended);
    if (c.outages < 0) {
      EXPECT_EQ(r.error().message(),
                "Shared-model contact stayed unavailable. Stopped to avoid advertising stale capacity; Start reconnects.");
      EXPECT_GE(elapsed, grace);
    } else {
      EXPECT_TRUE(r.error().is(core::canceled())) << r.error().message();
      // A check passes only after its outage has lasted 350 ms, so reaching the cancel takes at
      // least 700 ms, longer than the grace.
      EXPECT_GE(elapsed, 2 * outage) << "the stage outlived both outages";
    }
  }
}

}  // namespace
}  // namespace provider
