/*
 * Draws delays from a Backoff one at a time and compares them with literal schedules. Each case
 * takes five, reads the attempt count, resets the same object and takes two more, so the steps in
 * the loop depend on their order.
 */
#include "core/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;
using Delays = std::vector<std::chrono::milliseconds>;

Delays take(Backoff& b, int n) {
  Delays out;
  for (int i = 0; i < n; ++i) out.push_back(b.next());
  return out;
}

TEST(Backoff, WalksItsScheduleRepeatsTheLastStepAndStartsOverAfterReset) {
  struct Case {
    const char* name;
    Backoff backoff;
    Delays first, afterReset;
  };
  // Doubling from 5ms gives 5, 10 and 20; the next step, 40, is cut to the 35ms cap and repeats.
  Case cases[] = {
      {"ladder", Backoff({15ms, 30ms, 60ms}), {15ms, 30ms, 60ms, 60ms, 60ms}, {15ms, 30ms}},
      {"doubling to a cap", Backoff::doubling(5ms, 35ms), {5ms, 10ms, 20ms, 35ms, 35ms}, {5ms, 10ms}},
      {"doubling onto the cap exactly", Backoff::doubling(1s, 4s), {1s, 2s, 4s, 4s, 4s}, {1s, 2s}},
      {"first above the cap", Backoff::doubling(10ms, 5ms), {10ms, 10ms, 10ms, 10ms, 10ms}, {10ms, 10ms}},
      {"empty schedule", Backoff(Delays{}), {0ms, 0ms, 0ms, 0ms, 0ms}, {0ms, 0ms}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(take(c.backoff, 5), c.first) << c.name;
    EXPECT_EQ(c.backoff.attempts(), 5u) << c.name;
    c.backoff.reset();
    EXPECT_EQ(c.backoff.attempts(), 0u) << c.name;
    EXPECT_EQ(take(c.backoff, 2), c.afterReset) << c.name;
  }
}

}  // namespace
}  // namespace core
