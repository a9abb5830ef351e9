#pragma once

// The one way a retrying loop decides how long to wait before its next attempt: a schedule of delays
// walked one step per failure, whose last step repeats for as long as failures go on, and which starts
// over once the loop has seen a success (reset). Loops that double up to a ceiling build their schedule
// with doubling(); loops with a fixed ladder (the contribution's automatic restart) give it whole.
//
// Contract: the schedule holds at least one delay (an empty one is taken as a single zero delay).
// next() returns the delay before the next attempt and advances; attempts() counts next() calls since the
// last reset(). Errors: none. Thread-safety: not thread-safe; one loop owns a Backoff.

#include <chrono>
#include <cstddef>
#include <vector>

namespace core {

class Backoff {
 public:
  using Delay = std::chrono::milliseconds;

  explicit Backoff(std::vector<Delay> schedule);

  // `first`, twice that, four times ... each capped at `cap`, the cap repeating.
  static Backoff doubling(Delay first, Delay cap);

  // The wait before the next attempt; the last step of the schedule repeats.
  Delay next();
  // After a success: the next wait is the schedule's first again.
  void reset() { attempts_ = 0; }
  // How many waits were handed out since the last reset: the number of the attempt they lead to.
  std::size_t attempts() const { return attempts_; }

 private:
  std::vector<Delay> schedule_;
  std::size_t attempts_ = 0;
};

}  // namespace core
