#pragma once

#include <string_view>

namespace residentclient {

// The package's fixed patterns, compiled once.

// Worker ids, request ids and session names: ^[a-zA-Z0-9_-]{1,64}$
bool validName(std::string_view s);
// Tokens and SHA-256 digests, 64 lowercase hexadecimal digits: ^[a-f0-9]{64}$
bool validDigest(std::string_view s);
// Error codes of the native runtime: ^[a-z][a-z0-9_]{0,79}$
bool validErrorCode(std::string_view s);

}  // namespace residentclient
