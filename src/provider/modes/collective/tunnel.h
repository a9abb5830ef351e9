#pragma once

// One collective connection: the coordinator's authenticated WebSocket link joined to the local llama.cpp
// RPC server, so that the coordinator drives this GPU without any port of this PC being reachable from
// outside. The link must be wss:// (ws:// to 127.0.0.1 only, for a local network), since it carries the
// bearer token. With a weight cache the bytes pass through the caching relay, which answers tensor uploads
// it has seen before from the disk.
//
// Contract: tunnel() carries one connection and returns; whether to dial again is the caller's choice
// (reconnect.h). Stop closes both sides at once, and tunnel() returns only after its copying threads have
// ended. Thread-safe: each call owns its connections.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "net/websocket.h"

namespace weightcache {
class Cache;
}

namespace provider {

// The local RPC server cannot be reached, or has ended: permanent, the session stops.
inline constexpr const char* kLocalServiceUnavailable = "Local GPU service unavailable";
// The link is neither wss nor ws to this machine (net::encryptedOrLoopbackLink): permanent, nothing dialled.
inline constexpr const char* kEncryptedLinkRequired = "Encrypted coordinator connection required";

// Limits of one collective connection.
struct TunnelPolicy {
  std::chrono::milliseconds dialLimit{15000};
  std::chrono::milliseconds connectLimit{5000};  // to the local RPC server
  uint64_t readLimit = 131072;                   // bytes per incoming message
  // One write onto the link, as long as the stage link allows one frame: a coordinator that takes
  // nothing for that long is gone, and the copy waiting on it would otherwise hold the tunnel for ever.
  std::chrono::milliseconds writeLimit{10000};
  net::Liveness liveness;  // pings on a quiet link, and the silence after which it counts as dropped
  std::string trustedCA;  // PEM roots for wss instead of the system's; empty: the system's
};

// Carries one collective connection: an authenticated WebSocket link to the coordinator and a TCP
// connection to the local RPC server at `rpcAddress` ("127.0.0.1:port"), with the RPC bytes moved
// between them (through the caching relay when `cache` is given) until either side ends. Returns no
// error when the connection simply ended and the context's error when the context ended; set-up
// failures are permanent ("Encrypted coordinator connection required" for anything but wss or ws to a
// loopback address, net::encryptedOrLoopback; "Local GPU service unavailable"),
// a CoordinatorHTTPError for a refused upgrade, or "Collective connection unavailable". `connected`, when
// given, is called once both ends are set up, before any byte is carried.
core::Result<void> tunnel(const core::Context& ctx, const std::string& url, const std::string& token,
                          const std::string& rpcAddress, weightcache::Cache* cache, const TunnelPolicy& policy = {},
                          const std::function<void()>& connected = {});

}  // namespace provider
