// The growing waits between attempts.
#include "core/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(BackoffTest, DoublesUpToItsCapAndStartsOverAfterReset) {
  const struct {
    milliseconds first;
    milliseconds cap;
    std::vector<milliseconds> waits;
  } cases[] = {
      {50ms, 200ms, {50ms, 100ms, 200ms, 200ms, 200ms}},
      {1000ms, 10000ms, {1000ms, 2000ms, 4000ms, 8000ms, 10000ms, 10000ms}},
      {50ms, 150ms, {50ms, 100ms, 150ms, 150ms}},  // a cap between two doublings is reached, not passed
      {300ms, 100ms, {300ms, 300ms}},              // a cap below the first wait holds the first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first.count() << " ms up to " << c.cap.count() << " ms");
    Backoff backoff(c.first, c.cap);
    for (int round = 0; round < 2; ++round) {
      for (auto expected : c.waits) EXPECT_EQ(backoff.next(), expected);
      backoff.reset();
    }
  }
}

TEST(BackoffTest, ALongRunOfFailuresStaysAtTheCap) {
  Backoff backoff(1ms, std::chrono::hours(1));
  for (int i = 0; i < 200; ++i) backoff.next();
  EXPECT_EQ(backoff.next(), std::chrono::hours(1));
}

}  // namespace
}  // namespace core
