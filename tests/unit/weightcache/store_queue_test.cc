/*
 * Exercises a queue that stores tensors away from the caller's thread, with a recording function
 * as the store. A caller reserves room for an entry, fills the bytes it gets and submits them by
 * move; settle then waits for the submitted work. The recorder's gate keeps a store inside its
 * call, so a test can hold room occupied or close the queue midway.
 */
#include "weightcache/store_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sync.h"

namespace weightcache {
namespace {

using namespace std::chrono_literals;

Entry entry(std::string name, int64_t size) { return {std::move(name), size, std::string(64, '0'), "0"}; }

// A store function that records what it was given and, while `gate` is shut, waits there (or for `stop`).
struct Recorder {
  // The function captures this, so the Recorder has to outlive the queue; the tests declare it
  // first for that reason.
  StoreQueue::StoreFn fn() {
    return [this](const Entry& e, std::string_view data, const std::atomic<bool>& stop) {
      {
        std::lock_guard lock(mu);
        started.push_back(e.Name);
      }
      // Set after the name is recorded, so a test woken by it finds the name in started.
      startedOne.set();
      while (!gate.done() && !stop) gate.waitFor(1ms);
      // A stop wins even over an open gate, and then nothing is added to stored.
      if (stop) return false;
      std::lock_guard lock(mu);
      stored.emplace_back(data);
      return true;
    };
  }
  std::mutex mu;
  std::vector<std::string> started, stored;
  core::Event startedOne;
  core::ContextAndCancel gateScope = core::withCancel(core::Context::background());
  const core::Context& gate = gateScope.ctx;
};

// Waits for room without a deadline; the result is empty when the queue refuses, as it does after
// close().
std::optional<StoreQueue::Held> filled(StoreQueue& q, const Entry& e, char c) {
  auto held = q.reserve(core::Context::background(), e);
  if (held) std::fill(held->bytes().begin(), held->bytes().end(), c);
  return held;
}

TEST(StoreQueueTest, StoresEachSubmittedTensorInOrderOffTheCallersThread) {
  Recorder r;
  // Opens the gate beforehand, so no store waits.
  r.gateScope.cancel();
  StoreQueue q(r.fn());
  for (char c : {'a', 'b', 'c'}) {
    auto held = filled(q, entry(std::string(1, c), 3), c);
    ASSERT_TRUE(held);
    q.submit(std::move(*held));
  }
  // stored is read below without its mutex, so the queue must have settled first.
  q.settle();
  EXPECT_EQ(r.stored, (std::vector<std::string>{"aaa", "bbb", "ccc"}));
  EXPECT_EQ(q.skipped(), 0u);
}

TEST(StoreQueueTest, HoldsAtMostTwoTensorsAndWaitsForRoomBeforeAThird) {
  Recorder r;
  StoreQueue q(r.fn());
  auto first = filled(q, entry("first", 8), 'x');
  auto second = filled(q, entry("second", 8), 'y');
  ASSERT_TRUE(first && second);
  q.submit(std::move(*first));
  q.submit(std::move(*second));
  {
    // With the gate shut neither submitted tensor can finish, so only the timeout ends this
    // reserve.
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), 100ms);
    EXPECT_FALSE(q.reserve(ctx, entry("third", 8))) << "a third tensor was held";
  }
  // Room comes back once a store ends, whether it ends stored or given up.
  std::jthread waiter([&] {
    auto third = q.reserve(core::Context::background(), entry("third", 8));
    EXPECT_TRUE(third);
  });
  r.gateScope.cancel();
  waiter.join();
  q.settle();
  EXPECT_EQ(r.stored.size(), 2u);

  auto abandoned = filled(q, entry("given up", 8), 'z');
  auto kept = filled(q, entry("kept", 8), 'k');
  // Dropping an unsubmitted tensor frees its room. Otherwise the next reserve would block forever,
  // as kept still holds the other place.
  abandoned.reset();  // its transfer broke: nothing to count
  EXPECT_TRUE(filled(q, entry("next", 8), 'n'));
  EXPECT_EQ(q.skipped(), 0u);
}

TEST(StoreQueueTest, CloseStopsTheRunningStoreDropsTheQueuedAndRefusesMore) {
  Recorder r;
  StoreQueue q(r.fn());
  for (const char* name : {"running", "queued"}) {
    auto held = filled(q, entry(name, 4), 'q');
    ASSERT_TRUE(held);
    q.submit(std::move(*held));
  }
  // Without this wait, close() could come before the first store began and started would be empty.
  r.startedOne.wait();
  // Another relay waiting for room is let go too.
  std::jthread waiter([&] { EXPECT_FALSE(q.reserve(core::Context::background(), entry("waiting", 4))); });
  // Whether the waiter is already blocked or reserves only after this, it is refused and counted
  // once.
  q.close();
  waiter.join();
  EXPECT_EQ(r.started, std::vector<std::string>{"running"});
  EXPECT_TRUE(r.stored.empty());
  EXPECT_EQ(q.skipped(), 3u);  // stopped, dropped, refused
  EXPECT_FALSE(q.reserve(core::Context::background(), entry("late", 4)));
  EXPECT_EQ(q.skipped(), 4u);
}

}  // namespace
}  // namespace weightcache
