#pragma once

// Hexadecimal text of bytes, and the one check of a 64-digit hexadecimal value (a SHA-256 digest, a
// provider token, a lease), so every package agrees on what such a value looks like.
// Errors: none. Thread-safety: free functions without shared state.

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

// Whether `c` is a hexadecimal digit in either letter case (locale-independent, unlike std::isxdigit).
constexpr bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether `s` is exactly 64 lowercase hexadecimal digits (^[0-9a-f]{64}$); upper case is refused, since
// these values are compared as text.
bool isHex64(std::string_view s);

}  // namespace core
