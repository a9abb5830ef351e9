#pragma once

// Bearer tokens: the provider identity's token and the control panel's session token. Each is the only
// proof of who is calling, so it is 32 bytes from the system's cryptographic random source, written as 64
// lowercase hexadecimal digits; a failing source ends the process, since nothing may run with a predictable
// token. Thread-safe.

#include <string>

namespace provider {

std::string randomToken();

}  // namespace provider
