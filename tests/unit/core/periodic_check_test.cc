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

TEST(PeriodicCheckTest, AResumeMakesACheckDueAtOnceAndStartsTheStalenessOverFromTheWake) {
  const Clock::time_point t0{};
  PeriodicCheck schedule(t0, t0 + seconds(10), seconds(10), seconds(45));
  // Nothing announced: following changes nothing.
  schedule.followResumes(t0 + seconds(3));
  EXPECT_FALSE(schedule.due(t0 + seconds(3)));

  // A wake an hour on, by a clock that counted the sleep: without it the loop would end as stale at once.
  resumes().announce();
  const auto woke = t0 + seconds(3600);
  schedule.followResumes(woke);
  EXPECT_TRUE(schedule.due(woke));
  EXPECT_FALSE(schedule.stale(woke + seconds(44)));
  EXPECT_TRUE(schedule.stale(woke + seconds(45)));
  EXPECT_EQ(schedule.startCheck(woke), woke + seconds(45));
  EXPECT_EQ(schedule.nextCheck(), woke + seconds(10));

  // The same resume is taken once.
  schedule.followResumes(woke + seconds(5));
  EXPECT_FALSE(schedule.due(woke + seconds(5)));
}

}  // namespace
}  // namespace core
