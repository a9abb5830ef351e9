#pragma once

// The gate between the coordinator and the native runtime: which requests may pass. Errors: none; a
// refused request is a broken peer. Thread-safety: free function without shared state.

#include <string_view>

#include "residentclient/header.h"

namespace residentclient {

// Whether a request from the coordinator may reach the native runtime: a known operation with exactly
// its fields, each well formed and within the limits of this stage as its "info" reply describes it
// ("context", "start", "width", "vocab"). There is no reason given; a false result means a broken peer.
bool validRequest(const Header& request, std::string_view payload, const Header& info);

}  // namespace residentclient
