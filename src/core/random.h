#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace core {

// `n` bytes from the operating system's cryptographic random source.
Result<std::string> randomBytes(std::size_t n);

}  // namespace core
