#include "core/periodic_check.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using std::chrono::seconds;

TEST(PeriodicCheckTest, ChecksOnScheduleDropsMissedTicksAndGoesStaleWithoutAGoodCheck) {
  const Clock::time_point t0{};
  PeriodicCheck schedule(t0, t0 + seconds(10), seconds(10), seconds(45));
  EXPECT_FALSE(schedule.due(t0 + seconds(9)));
  EXPECT_EQ(schedule.wakeAt(), t0 + seconds(10));

  // A check that starts late, after three ticks have passed, is one check: the next is on the schedule.
  EXPECT_TRUE(schedule.due(t0 + seconds(31)));
  EXPECT_EQ(schedule.startCheck(t0 + seconds(31)), t0 + seconds(45)) << "bounded by the staleness deadline";
  EXPECT_EQ(schedule.nextCheck(), t0 + seconds(40));
  EXPECT_FALSE(schedule.due(t0 + seconds(39)));

  // Without a good check the deadline stays where the last good one put it, and wakes the loop first.
  schedule.startCheck(t0 + seconds(40));
  EXPECT_EQ(schedule.wakeAt(), t0 + seconds(45));
  EXPECT_FALSE(schedule.stale(t0 + seconds(44)));
  EXPECT_TRUE(schedule.stale(t0 + seconds(45)));

  // A good check moves the deadline.
  schedule.good(t0 + seconds(44));
  EXPECT_FALSE(schedule.stale(t0 + seconds(88)));
  EXPECT_TRUE(schedule.stale(t0 + seconds(89)));
  EXPECT_EQ(schedule.startCheck(t0 + seconds(50)), t0 + seconds(89));
}

}  // namespace
}  // namespace core
