#pragma once

#include <string>
#include <string_view>

namespace core {

// SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace core
