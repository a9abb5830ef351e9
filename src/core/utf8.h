#pragma once

// The one UTF-8 mechanism of the program: validation, repair and measuring of text read from other
// programs. Errors: none. Thread-safety: free functions without shared state.

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Length of the valid UTF-8 sequence that starts at s[i] (1 to 4), or 0 when none does there: overlong
// forms, encoded surrogates and values above U+10FFFF are not valid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

bool validUTF8(std::string_view s);

// `s` with every byte that does not belong to a valid sequence replaced by U+FFFD, one per byte as the
// JSON writers do, so that text read from another program can be shown and sent as it will be encoded.
std::string toValidUTF8(std::string_view s);

// The length in UTF-16 code units, as browsers and chat front ends count text: characters outside the
// Basic Multilingual Plane count 2. `s` must be valid UTF-8.
std::size_t utf16Length(std::string_view s);

// `s` without leading and trailing Unicode white space (ASCII spaces, NEL, no-break and wide spaces).
std::string_view trimSpace(std::string_view s);

}  // namespace core
