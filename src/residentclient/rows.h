#pragma once

// Checking hidden-state payloads before they reach another stage. Thread-safety: free function.

#include <string_view>

namespace residentclient {

// Whether every little-endian float32 of a hidden-state payload is finite (neither NaN nor infinite).
bool finiteRows(std::string_view payload);

}  // namespace residentclient
