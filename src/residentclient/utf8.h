#pragma once

#include <cstddef>
#include <string_view>

namespace residentclient {

// Length of the well-formed UTF-8 sequence that starts at `s[i]` (no overlong forms, surrogates or
// code points beyond U+10FFFF), or 0 when the byte there does not start one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

}  // namespace residentclient
