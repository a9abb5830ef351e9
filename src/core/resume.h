#pragma once

// The word that the computer has just woken from sleep, passed from the system (platform/power.h) to
// everything that waits on the network with long timers. While a computer sleeps its connections may die
// unseen (a router forgets the flow, the peer gives up), and a timer measured on a clock that stood still
// would wait its whole length again after the wake; so on a resume the WebSocket links check their peer
// at once and the supervision loops run their next check at once (PeriodicCheck::followResumes).
//
// Contract: announce() calls every subscriber; a subscriber's callback runs under the signal's lock, on
// the announcing thread (a system thread on Windows), and must only notify or post: it must not block or
// subscribe. Resumes::count() tells a loop that missed the callback (it was busy) that a resume came.
// Errors: none. Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <functional>
#include <mutex>

#include "core/sync.h"

namespace core {

class Resumes {
 public:
  void announce() {
    std::lock_guard lock(mu_);
    ++count_;
    watchers_.fire();
  }
  // How many resumes were announced so far.
  uint64_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  Subscription<Resumes> subscribe(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    return Subscription<Resumes>(this, watchers_.add(std::move(fn)));
  }
  void unsubscribe(uint64_t id) {
    std::lock_guard lock(mu_);
    watchers_.remove(id);
  }

 private:
  mutable std::mutex mu_;  // guards count_ and watchers_
  uint64_t count_ = 0;
  Watchers watchers_;
};

// The process's one signal: the platform's notification announces on it, links and loops subscribe.
inline Resumes& resumes() {
  static Resumes signal;
  return signal;
}

}  // namespace core
