#pragma once

// How a listener rides out a failed accept: which failures pass by themselves, and how long to wait
// before the next attempt.
//
// Contract: transientAcceptError() is true for failures that say nothing about the listener itself: the
// process or the system is out of descriptors or memory for the moment, or the connection being accepted
// was already aborted or failed on the network. Such a failure is waited out and accepting resumes;
// every other failure ends serving. AcceptBackoff yields the waits 5 ms, 10 ms, 20 ms, ... up to 1 s, and
// starts over after reset() (call it once an accept succeeds).
// Errors: none. Thread-safety: an AcceptBackoff belongs to one accept loop; transientAcceptError is pure.
#include <chrono>

#include "core/backoff.h"

namespace net {

// `errnoValue` is the system's error number of the failed accept.
bool transientAcceptError(int errnoValue);

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  std::chrono::milliseconds next() { return backoff_.next(); }
  void reset() { backoff_.reset(); }

 private:
  core::Backoff backoff_ = core::Backoff::doubling(kFirst, kMax);
};

}  // namespace net
