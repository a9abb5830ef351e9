#pragma once

// Runs a function when the scope ends, however it ends (return, error value, exception): the clean-up
// of one scope, written where the resource is taken. Not copyable or movable, so it runs exactly once.
// `fn` must not throw.
//
//   auto folder = createTempDir(...);
//   core::Defer removeFolder([&] { std::filesystem::remove_all(*folder, ignored); });

#include <utility>

namespace core {

template <class Fn>
class Defer {
 public:
  explicit Defer(Fn fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  Fn fn_;
};

}  // namespace core
