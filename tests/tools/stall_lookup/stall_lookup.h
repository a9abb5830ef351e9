#pragma once

// A name lookup a test can stall. A program linked with this library (ahead of the C library, as any
// linked library is) gets its getaddrinfo: names ending in kStallSuffix never reach the system's
// resolver; they fail at once as unknown, or, while stalls are on, wait first until stalls are turned off
// (at most kStallCap). Every other name goes to the system's resolver unchanged. So a test can hold a
// transfer in the middle of its lookup, as a slow DNS server would, without any network.
//
// Thread-safe: the lookup runs on libcurl's resolver threads while the test switches stalls.

#include <chrono>

namespace stall_lookup {

inline constexpr const char* kStallSuffix = ".stall.invalid";
inline constexpr std::chrono::seconds kStallCap{5};

// Turns stalls on or off; turning them off releases every waiting lookup.
void setStalled(bool on);
// How many lookups of the suffix have begun so far.
int lookupsBegun();

}  // namespace stall_lookup
