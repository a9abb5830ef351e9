#pragma once

// The three ways a PC can contribute, and the name each has in the status record and on the wire
// ("shared", "individual", "collective"). Pure and thread-safe.

#include <optional>
#include <string_view>

namespace provider {

enum class Mode { kShared, kIndividual, kCollective };

constexpr std::string_view modeName(Mode mode) {
  switch (mode) {
    case Mode::kShared: return "shared";
    case Mode::kIndividual: return "individual";
    case Mode::kCollective: return "collective";
  }
  return "shared";
}

// The mode named `name`; none for any other text.
constexpr std::optional<Mode> modeNamed(std::string_view name) {
  for (Mode mode : {Mode::kShared, Mode::kIndividual, Mode::kCollective}) {
    if (modeName(mode) == name) return mode;
  }
  return std::nullopt;
}

}  // namespace provider
