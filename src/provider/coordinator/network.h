#pragma once

// Which network the coordinator serves, asked before a contribution starts so that this testnet build
// never registers with, or serves jobs for, another network. A member the status reply leaves out keeps
// its zero value, so the reply then fails expected(). Errors: the coordinator client's (connectionFailed()
// also when `limit` or Stop ends the call), or a reply that is not a JSON object or has a member of the
// wrong type. Thread-safe.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace provider {

// The network the provider serves: every reply that names a network must name this one.
inline constexpr const char* kNetworkName = "testnet";
inline constexpr int64_t kChainID = 10777;

// What the coordinator's status route says it serves.
struct NetworkStatus {
  std::string network;
  int64_t chainId = 0;
  bool expected() const { return network == kNetworkName && chainId == kChainID; }
};

// Asks the coordinator at `origin` which network it serves, within `limit`.
core::Result<NetworkStatus> readNetworkStatus(const core::Context& ctx, const std::string& origin,
                                              std::chrono::milliseconds limit);

}  // namespace provider
