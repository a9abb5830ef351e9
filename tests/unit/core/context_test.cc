/*
 * Exercises contexts that form a tree, where a cancellation or a deadline ends a context and its
 * descendants but not its parent. Once a context is done, err gives the kind of ending and cause
 * gives the reason. Callbacks are attached with onDone and live as long as the Registration it
 * returns, so the tests hold or drop that object on purpose. The later tests cancel from a second
 * thread to check waiting, release and registration while the end is under way.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.cause());
  // True means the whole time passed without the context ending; an early end gives false.
  EXPECT_TRUE(bg.waitFor(1ms));
}

TEST(ContextTest, CancelRecordsErrorAndCause) {
  auto [ctx, cancel] = withCancel(Context::background());
  Error why("user pressed Stop");
  cancel(why);
  ASSERT_TRUE(ctx.done());
  // err is canceled() whatever reason was passed, while cause is the caller's own error.
  EXPECT_TRUE(ctx.err()->is(canceled()));
  EXPECT_TRUE(ctx.cause()->is(why));
  // The first cancellation wins; later ones change nothing.
  cancel(Error("later"));
  EXPECT_TRUE(ctx.cause()->is(why));
}

TEST(ContextTest, CancelWithoutCauseReportsCanceledAsCause) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_TRUE(ctx.cause()->is(canceled()));
}

TEST(ContextTest, ParentCancellationReachesGrandchildrenWithItsCause) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withCancel(child);
  Error why("shutdown");
  cancelParent(why);
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.cause()->is(why));
}

TEST(ContextTest, ChildCancellationLeavesParentAlone) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(ContextTest, ChildOfDoneParentIsBornDone) {
  auto [parent, cancelParent] = withCancel(Context::background());
  cancelParent();
  auto [child, cancelChild] = withCancel(parent);
  EXPECT_TRUE(child.done());
}

TEST(ContextTest, DeadlineEndsContextWithDeadlineExceeded) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  ctx.wait();
  EXPECT_TRUE(ctx.err()->is(deadlineExceeded()));
  EXPECT_TRUE(ctx.cause()->is(deadlineExceeded()));
}

TEST(ContextTest, ChildKeepsTheEarlierDeadlineOfItsParent) {
  auto [parent, cancelParent] = withTimeout(Context::background(), 10ms);
  auto [child, cancelChild] = withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline());
  // The child asked for an hour, so an equal deadline shows that it took the parent's 10ms one at
  // creation. The wait alone would not prove this, because the parent's end reaches the child
  // anyway.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  child.wait();
  EXPECT_TRUE(child.err()->is(deadlineExceeded()));
}

TEST(ContextTest, DeadlineInThePastIsDoneAtOnce) {
  auto [ctx, cancel] = withDeadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
}

TEST(ContextTest, ManyDeadlinesFireInDeadlineOrderOnOneTimer) {
  std::mutex mu;
  std::vector<int> fired;
  std::vector<ContextAndCancel> contexts;
  std::vector<Registration> regs;
  // Added latest first, so a timer that served them in arrival order would be caught.
  for (int i = 5; i >= 1; --i) {
    contexts.push_back(withTimeout(Context::background(), i * 10ms));
    regs.push_back(contexts.back().ctx.onDone([&, i] {
      std::lock_guard lock(mu);
      fired.push_back(i);
    }));
  }
  auto never = withTimeout(Context::background(), 1h);
  // The 50ms context was added first, so front() is the last of the five to end. Its callback may
  // still be running when wait returns.
  contexts.front().ctx.wait();
  regs.clear();  // waits for a callback still running
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(never.ctx.done());
}

TEST(ContextTest, WaitReturnsEarlyOnCancellation) {
  auto [ctx, cancel] = withCancel(Context::background());
  // The init-capture gives the thread its own copy of cancel, which ends the same context.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.waitFor(1h));
  // The bound only proves that the hour was not waited out, so a slow machine cannot fail it.
  EXPECT_LT(Clock::now() - start, 1h);
}

TEST(ContextTest, PauseOnCancelledContextReturnsFalseWithoutWaiting) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_FALSE(pause(ctx, 1h));
}

TEST(ContextTest, PauseReturnsTrueWhenTheWholeDurationElapsed) {
  auto [ctx, cancel] = withCancel(Context::background());
  // No one cancels here, so true tells a finished pause from an interrupted one.
  EXPECT_TRUE(pause(ctx, 5ms));
}

TEST(ContextTest, OnDoneRunsOnceOnCancelAndAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = withCancel(Context::background());
  int calls = 0;
  auto reg = ctx.onDone([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  int late = 0;
  // The context is already done, so the callback has to run before onDone returns: late is read on
  // the next line with no further wait.
  auto reg2 = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, ReleasedRegistrationNeverRuns) {
  auto [ctx, cancel] = withCancel(Context::background());
  bool ran = false;
  {
    // The registration dies at the end of this block, before cancel, and takes its callback with
    // it.
    auto reg = ctx.onDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, ReleasingWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx.onDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // The cancelling thread runs the callback. Spinning until entered is set makes sure that release
  // is called while the callback is in its 50ms sleep; a release that did not wait would leave
  // finished false.
  std::jthread canceller([cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  reg.release();
  // After release returns the callback can no longer touch what it captured.
  EXPECT_TRUE(finished);
}

TEST(ContextTest, RegistrationsRacingCancellationRunExactlyOnceOrNever) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::atomic<int> calls{0};
    std::jthread canceller([cancel = cancel] { cancel(); });
    std::vector<Registration> regs;
    for (int i = 0; i < 8; ++i) regs.push_back(ctx.onDone([&] { ++calls; }));
    // A callback registered before the cancellation is run by it, and one registered after runs at
    // once, so the count is 8 however the threads interleave. The join lets the cancelling thread
    // finish its share before the count is read, and regs still holds all eight registrations
    // until then.
    canceller.join();
    EXPECT_EQ(calls.load(), 8);
  }
}

// A child made with a deadline while another thread cancels its parent: the parent's cancellation ends
// the child from the cancelling thread, so everything the creating thread reads of the child's state
// must be read under its lock (ThreadSanitizer reports a data race otherwise). Either way the child
// ends up done with the parent's cause.
TEST(ContextTest, ChildWithDeadlineRacingParentCancellationEndsWithTheParentsCause) {
  Error why("shutdown");
  for (int round = 0; round < 300; ++round) {
    auto [parent, cancelParent] = withCancel(Context::background());
    std::atomic<bool> go{false};
    std::jthread canceller([&go, cancel = cancelParent, why] {
      while (!go.load()) std::this_thread::yield();
      cancel(why);
    });
    // Raised just before the child is made, so that cancellation and creation overlap in varying
    // ways over the 300 rounds. The one-hour deadline is too far off to fire, which leaves the
    // parent as the source of the cause.
    go = true;
    auto [child, cancelChild] = withDeadline(parent, Clock::now() + 1h);
    canceller.join();
    ASSERT_TRUE(child.done());
    EXPECT_TRUE(child.cause()->is(why));
  }
}

}  // namespace
}  // namespace core
