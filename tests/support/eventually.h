#pragma once

// Polling for a condition that another thread or process brings about, for tests that cannot be told
// when it happens. The limit only bounds a failing test; a passing one returns as soon as the condition
// holds. Runs on the calling thread; `condition` must be safe to call from it.

#include <chrono>
#include <thread>

namespace testsupport {

// Whether `condition()` became true within `limit`, checking it every `every`.
template <class Fn>
bool eventually(Fn condition, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testsupport
