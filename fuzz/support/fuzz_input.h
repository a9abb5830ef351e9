// What the fuzz targets share: the input as text, and splitting one input into the several values a
// target needs, so that libFuzzer's mutations reach each of them.
//
// Contract: pure functions over the input; nothing fails. Thread-safety: none needed (no state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace fuzzsupport {

inline std::string_view text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input up to the first `separator` and the rest after it (the rest is empty without one).
inline std::pair<std::string_view, std::string_view> splitOnce(std::string_view input, char separator) {
  auto at = input.find(separator);
  if (at == std::string_view::npos) return {input, {}};
  return {input.substr(0, at), input.substr(at + 1)};
}

}  // namespace fuzzsupport
