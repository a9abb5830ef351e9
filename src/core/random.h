#pragma once

// Cryptographic randomness from the operating system, for tokens, request ids and temporary names.
// Errors: the system's error when its source fails; never a weaker fallback. Thread-safety: safe from any
// thread.

#include <cstddef>
#include <string>

#include "core/error.h"

namespace core {

// `n` bytes from the operating system's cryptographic random source.
Result<std::string> randomBytes(std::size_t n);

}  // namespace core
