#pragma once

// The schedule of a supervision loop: a check every `interval`, each bounded by a staleness deadline (the
// last good check plus `staleAfter`), and the loop's end once no check has been good for `staleAfter`.
// The provider's three supervisors (the stage assignment checks, the collective reports and the job loop's
// readiness reports) share this shape; what each one watches besides its checks stays in its own loop.
//
// Ticks missed while a check ran are dropped, as a ticker does, so a slow check never causes a burst.
// A wake from sleep (core::resumes()) makes a check due at once and starts the staleness over from the
// wake, as from a start: nothing could be checked while the computer slept, and on a clock that counted
// the sleep the deadline would otherwise have passed before the first check after it. A loop listens to
// core::resumes() with its waits and calls followResumes() before it decides.
// Not thread-safe: one loop owns it.

#include <cstdint>

#include "core/context.h"
#include "core/resume.h"

namespace core {

class PeriodicCheck {
 public:
  // `lastGood` counts as the last good check; the first check is due at `firstCheck`.
  PeriodicCheck(Clock::time_point lastGood, Clock::time_point firstCheck, Clock::duration interval,
                Clock::duration staleAfter)
      : interval_(interval), staleAfter_(staleAfter), lastGood_(lastGood), nextTick_(firstCheck),
        resumesSeen_(resumes().count()) {}

  // Takes in the resumes announced since the last call (see above).
  void followResumes(Clock::time_point now) {
    auto count = resumes().count();
    if (count == resumesSeen_) return;
    resumesSeen_ = count;
    nextTick_ = now;
    if (lastGood_ < now) lastGood_ = now;
  }

  // When the loop should wake next: the next check or the staleness deadline, whichever comes first.
  Clock::time_point wakeAt() const { return nextTick_ < staleAt() ? nextTick_ : staleAt(); }
  Clock::time_point nextCheck() const { return nextTick_; }
  Clock::time_point staleAt() const { return lastGood_ + staleAfter_; }
  bool stale(Clock::time_point now) const { return now >= staleAt(); }
  bool due(Clock::time_point now) const { return now >= nextTick_; }

  // Starts the check that is due: schedules the next one and returns this one's deadline.
  Clock::time_point startCheck(Clock::time_point now) {
    while (nextTick_ <= now) nextTick_ += interval_;
    return staleAt();
  }

  // Records a good check that ended at `when`.
  void good(Clock::time_point when) { lastGood_ = when; }
  Clock::time_point lastGood() const { return lastGood_; }

 private:
  Clock::duration interval_;
  Clock::duration staleAfter_;
  Clock::time_point lastGood_;
  Clock::time_point nextTick_;
  uint64_t resumesSeen_;
};

}  // namespace core
