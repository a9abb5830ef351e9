#pragma once

#include <cstdint>

namespace provider {

// The network the provider serves: every reply that names a network must name this one.
inline constexpr const char* kNetworkName = "testnet";
inline constexpr int64_t kChainID = 10777;

}  // namespace provider
