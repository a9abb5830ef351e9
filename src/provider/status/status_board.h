#pragma once

// What a long operation (installation, detection, a contribution mode) needs from the application: where
// the provider keeps its files, which coordinator and llama.cpp folder it uses, and a way to report its
// phase and edit its part of the status record the panel shows. The application implements it; a mode
// receives it and never sees the operation slot or the control API, which keeps the modes below the
// application in the build.
//
// Thread-safety: every member may be called from any thread. `edit`'s function runs under the board's
// lock and must not block or call back into the board.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "provider/status/status.h"

namespace provider {

class StatusBoard {
 public:
  virtual ~StatusBoard() = default;

  // The data directory: identity, downloads, the pinned runtime.
  virtual const std::filesystem::path& dataDir() const = 0;
  // The coordinator every operation talks to ("https://host", or a loopback origin for a local network).
  virtual const std::string& origin() const = 0;
  // The user's own llama.cpp folder when one was verified at start-up; empty for the pinned runtime.
  virtual const std::filesystem::path& userRuntime() const = 0;
  // The folder the llama.cpp tools run from: the user's own, or the data directory's "runtime".
  std::filesystem::path runtimeDir() const { return userRuntime().empty() ? dataDir() / "runtime" : userRuntime(); }

  // Sets the phase (one of provider/status/phases.h) and its detail sentence.
  virtual void update(std::string_view phase, std::string_view detail) = 0;
  // Replaces the coordinator's statistics; an absent record keeps the previous one.
  virtual void setStats(std::optional<ProviderStats> stats) = 0;
  // Runs `fn` on the status record under the board's lock.
  virtual void edit(const std::function<void(State&)>& fn) = 0;

  // `edit` for a function that returns a value: returns what `fn` returned.
  template <class Fn>
  auto withState(Fn&& fn) {
    using R = std::invoke_result_t<Fn&, State&>;
    if constexpr (std::is_void_v<R>) {
      edit([&](State& s) { fn(s); });
    } else {
      std::optional<R> out;
      edit([&](State& s) { out.emplace(fn(s)); });
      return std::move(*out);
    }
  }
};

}  // namespace provider
