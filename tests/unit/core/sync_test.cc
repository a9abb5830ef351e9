/*
 * Exercises the blocking primitives that threads use to hand over work and news. A Channel carries
 * values through a bounded buffer, an Event is a flag that stays set, and a Selector lets one
 * thread wait for several sources at once. Waits can be ended by a Context or a time limit, and
 * the return value tells that apart from success. The last test checks how long an announcing call
 * may touch its object.
 */
#include "core/sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, TrySendNeverBlocksAndRefusesWhenFull) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_FALSE(ch.trySend(2));
  // Frees the single slot; the refused 2 was not kept, so the next receive finds nothing.
  EXPECT_EQ(ch.tryReceive(), 1);
  EXPECT_EQ(ch.tryReceive(), std::nullopt);
}

TEST(ChannelTest, ReceiveEndsWithTheContext) {
  Channel<int> ch(1);
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  EXPECT_EQ(ch.receive(ctx), std::nullopt);
  EXPECT_TRUE(ctx.done());
}

TEST(ChannelTest, ClosedChannelDrainsThenReportsNothing) {
  Channel<std::string> ch(2);
  ch.trySend("a");
  // Closing refuses new values but keeps those already buffered, so an empty result from receive
  // without a context means closed and drained.
  ch.close();
  EXPECT_FALSE(ch.trySend("b"));
  EXPECT_EQ(ch.receive(), "a");
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(ChannelTest, SendWaitsForRoomAndHandsOverInOrder) {
  // One slot for a hundred values makes the producer wait for the consumer over and over. Its
  // close is what ends the receiving loop.
  Channel<int> ch(1);
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.send(Context::background(), i));
    ch.close();
  });
  int expected = 0;
  while (auto v = ch.receive()) EXPECT_EQ(*v, expected++);
  EXPECT_EQ(expected, 100);
}

TEST(EventTest, SetIsSticky) {
  Event e;
  EXPECT_FALSE(e.waitFor(1ms));
  e.set();
  e.set();
  EXPECT_TRUE(e.isSet());
  EXPECT_TRUE(e.wait(Context::background()));
}

TEST(EventTest, WaitEndsWithContext) {
  Event e;
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  // False means that the context ended before the event was set.
  EXPECT_FALSE(e.wait(ctx));
}

TEST(SelectorTest, WakesForTheFirstOfSeveralSources) {
  Channel<int> ch(1);
  Event exited;
  auto [ctx, cancel] = withCancel(Context::background());
  Selector sel;
  auto a = sel.listen(ch);
  auto b = sel.listen(exited);
  auto c = sel.listen(ctx);

  std::jthread sender([&] {
    std::this_thread::sleep_for(10ms);
    exited.set();
  });
  for (;;) {
    // A wake does not say which source caused it, so the loop looks at the event itself. Looking
    // before each wait also catches an event set earlier.
    if (exited.isSet()) break;
    ASSERT_TRUE(sel.waitUntil(Clock::now() + 1h));
  }
  EXPECT_FALSE(ch.tryReceive());
  EXPECT_FALSE(ctx.done());
}

TEST(SelectorTest, NotificationBeforeTheWaitIsNotLost) {
  Selector sel;
  sel.notify();
  // The deadline has already come, so true can only stem from the stored notification. This wait
  // uses it up, and the next one times out.
  EXPECT_TRUE(sel.waitUntil(Clock::now()));
  EXPECT_FALSE(sel.waitUntil(Clock::now() + 1ms));
}

// A waiter may destroy the object the moment it sees the change (an Event on its stack, say), while the
// announcing thread is still on its way out of the call. Nothing may touch the object after the waiter
// could see the change: ThreadSanitizer reports an announcement made after unlocking as a race with the
// destruction.
template <class T>
void destroyAsSoonAsSeen(std::function<void(T&)> announce, std::function<void(T&)> waitToSee) {
  for (int i = 0; i < 20; ++i) {
    auto object = std::make_unique<T>();
    // The thread gets a raw pointer because the object is to be destroyed while announce may still
    // be returning. Its join comes only at the end of the round, after the reset.
    std::jthread announcer([&announce, raw = object.get()] { announce(*raw); });
    waitToSee(*object);
    object.reset();
  }
}

TEST(SyncTest, WaiterMayDestroyTheObjectAsSoonAsItSeesTheChange) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // Each wait returns only once it has seen the change, which is the earliest moment the object
  // may be destroyed.
  const Case cases[] = {
      {"event set", [] { destroyAsSoonAsSeen<Event>([](Event& e) { e.set(); }, [](Event& e) { e.wait(); }); }},
      {"event set, timed wait",
       [] { destroyAsSoonAsSeen<Event>([](Event& e) { e.set(); }, [](Event& e) { ASSERT_TRUE(e.waitFor(1h)); }); }},
      {"channel item", [] {
         destroyAsSoonAsSeen<Channel<int>>([](Channel<int>& c) { ASSERT_TRUE(c.trySend(1)); },
                                           [](Channel<int>& c) { ASSERT_EQ(c.receive(), 1); });
       }},
      {"channel closed", [] {
         destroyAsSoonAsSeen<Channel<int>>([](Channel<int>& c) { c.close(); },
                                           [](Channel<int>& c) { ASSERT_EQ(c.receive(), std::nullopt); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

}  // namespace
}  // namespace core
