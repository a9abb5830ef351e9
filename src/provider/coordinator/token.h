#pragma once

#include <string>

namespace provider {

// 32 bytes from the system's cryptographic random source as 64 lowercase hexadecimal digits. A failing
// random source ends the process: nothing may run with a predictable token.
std::string randomToken();

}  // namespace provider
