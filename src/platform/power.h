#pragma once

// Word from the system that the computer has resumed from sleep, for a console program without a window.
// On Windows the power manager calls back on each resume (automatic or by the user); on Linux there is
// nothing a plain process can register for, and the provider relies on its bounds instead: the links'
// silence watch runs on CLOCK_MONOTONIC, which stands still during suspend, so a link that died in the
// sleep is ended within the watch's silence limit after the wake, as when it dies while awake.
//
// Contract: `onResume` runs on a thread of the system's after each resume, as long as the registration
// lives; it must return quickly (announce, post, notify). Destroying the registration unregisters and
// waits for a callback that is running. A system that has no such notice gives a registration that never
// calls (supported() false), not an error.
// Errors: the system refusing the registration, with its text; the program runs on without the notice.
// Thread-safety: subscribe and the destructor may be called from any thread.

#include <functional>
#include <memory>

#include "core/error.h"

namespace platform {

class ResumeNotifications {
 public:
  struct State;

  // Registers `onResume` for every resume from now on.
  static core::Result<ResumeNotifications> subscribe(std::function<void()> onResume);

  ResumeNotifications(ResumeNotifications&&) noexcept;
  ResumeNotifications& operator=(ResumeNotifications&&) noexcept;
  ~ResumeNotifications();

  // Whether the system will call at all (false on Linux).
  bool supported() const { return state_ != nullptr; }

  explicit ResumeNotifications(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
