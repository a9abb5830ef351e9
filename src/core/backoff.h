#pragma once

// Growing waits between attempts at something that keeps failing for a while (a coordinator outage): each
// wait doubles the one before, from `first` up to `cap`, so that a short failure is retried almost at once
// and a long one is not hammered.
//
// Contract: next() yields first, 2 × first, 4 × first, ... and then `cap` for as long as it is called (a
// cap below `first` yields `first` throughout); reset() starts over at `first`, for a caller whose attempt
// succeeded and who goes on using the same backoff. Errors: none. Thread-safety: a Backoff belongs to the
// one loop that waits with it.

#include <algorithm>

#include "core/context.h"

namespace core {

class Backoff {
 public:
  Backoff(Clock::duration first, Clock::duration cap) : first_(first), cap_(std::max(cap, first)), next_(first) {}

  Clock::duration next() {
    auto wait = next_;
    // Halving the cap first keeps the doubling from overflowing on a long run of failures.
    next_ = next_ > cap_ / 2 ? cap_ : next_ * 2;
    return wait;
  }
  void reset() { next_ = first_; }

 private:
  Clock::duration first_;
  Clock::duration cap_;
  Clock::duration next_;
};

}  // namespace core
