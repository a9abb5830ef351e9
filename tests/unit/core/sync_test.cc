#include "core/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, TrySendNeverBlocksAndRefusesWhenFull) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_FALSE(ch.trySend(2));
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
  ch.close();
  EXPECT_FALSE(ch.trySend("b"));
  EXPECT_EQ(ch.receive(), "a");
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(ChannelTest, SendWaitsForRoomAndHandsOverInOrder) {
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
    if (exited.isSet()) break;
    ASSERT_TRUE(sel.waitUntil(Clock::now() + 1h));
  }
  EXPECT_FALSE(ch.tryReceive());
  EXPECT_FALSE(ctx.done());
}

TEST(SelectorTest, NotificationBeforeTheWaitIsNotLost) {
  Selector sel;
  sel.notify();
  EXPECT_TRUE(sel.waitUntil(Clock::now()));
  EXPECT_FALSE(sel.waitUntil(Clock::now() + 1ms));
}

}  // namespace
}  // namespace core
