#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"

namespace collectivetest {

// Runs a blocking call on a thread of its own under a context the test can cancel; the call is cancelled
// and joined when the object goes.
class Running {
 public:
  explicit Running(std::function<core::Result<void>(const core::Context&)> fn)
      : thread_([this, fn = std::move(fn)] { result_.trySend(fn(scope_.ctx)); }) {}
  ~Running() { scope_.cancel(); }

  void cancel() { scope_.cancel(); }
  // The call's result; nothing when it did not return within `timeout`.
  std::optional<core::Result<void>> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (result_.closed()) return std::nullopt;
    auto bounded = core::withTimeout(core::Context::background(), timeout);
    return result_.receive(bounded.ctx);
  }

 private:
  core::ContextAndCancel scope_ = core::withCancel(core::Context::background());
  core::Channel<core::Result<void>> result_{1};
  std::jthread thread_;
};

}  // namespace collectivetest
