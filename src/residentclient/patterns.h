#pragma once

// The package's fixed text patterns, each compiled once on first use. (Tokens and digests, 64 lowercase
// hexadecimal digits, are checked by core::isHex64.)
// Errors: none. Thread-safety: free functions, safe from any thread.

#include <string_view>

namespace residentclient {

// Worker ids, request ids and session names: ^[a-zA-Z0-9_-]{1,64}$
bool validName(std::string_view s);
// Error codes of the native runtime: ^[a-z][a-z0-9_]{0,79}$
bool validErrorCode(std::string_view s);

}  // namespace residentclient
