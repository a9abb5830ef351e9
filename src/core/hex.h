#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

// Lowercase hexadecimal digits of `bytes`.
std::string hex(std::span<const uint8_t> bytes);
inline std::string hex(std::string_view bytes) {
  return hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace core
