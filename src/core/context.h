#pragma once

// Cancellation and deadlines for everything that waits: a Context is handed down to each blocking call,
// which returns the context's error (canceled() or deadlineExceeded(), by identity) once it ends.
// Thread-safety: Context, CancelFunc and Registration may be copied, moved, waited on and cancelled from
// any thread; callbacks run on the cancelling thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace core {

using Clock = std::chrono::steady_clock;

// The error a context reports once it was cancelled, or once its deadline passed.
const Error& canceled();
const Error& deadlineExceeded();

namespace detail {
struct ContextState;
}

// Keeps a callback registered with a context; destroying it unregisters the callback and, if the
// callback is running on another thread at that moment, waits for it to return. So a callback may
// safely capture objects that outlive its registration.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  void release();

 private:
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// A cancellation scope in the manner of Go's context: cancelled explicitly with a cause, by its deadline, or
// by its parent. Cheap to copy; copies share one state.
class Context {
 public:
  // The root context: never done.
  static Context background();

  bool done() const;
  // canceled() or deadlineExceeded() once done.
  std::optional<Error> err() const;
  // The cause given to the cancellation that ended this context (or err() when none was given).
  std::optional<Error> cause() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until `d` elapsed or the context is done; true when the whole duration elapsed.
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;
  // Waits until the context is done.
  void wait() const;

  // Runs `callback` once when the context ends, on the cancelling thread, or at once on this thread if
  // it already has. The callback must not block for long: it closes sockets, wakes transfers, kills children.
  [[nodiscard]] Registration onDone(std::function<void()> callback) const;

 private:
  friend class CancelFunc;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels the context it was made with. Calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

struct ContextAndCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextAndCancel withCancel(const Context& parent);
ContextAndCancel withDeadline(const Context& parent, Clock::time_point deadline);
ContextAndCancel withTimeout(const Context& parent, Clock::duration timeout);

// Waits `d` or until the context is done; true when the whole duration elapsed. Every retry and polling
// loop waits through it so that a stop ends the wait at once.
bool pause(const Context& ctx, Clock::duration d);

}  // namespace core
