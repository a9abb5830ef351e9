#pragma once

// TCP addressing for the network code: splitting "host:port", finding a free loopback port, and (from the
// platform) connecting and listening.
//
// Contract: errors are values with the texts given below; nothing here keeps state.
// Thread-safety: all functions may be called from any thread.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/fd.h"
#include "platform/socket.h"

namespace net {

// Connecting and listening are the platform's; the names stay reachable here for the network code.
using platform::dialTCP;
using platform::listenLoopback;
using platform::LoopbackListener;

// A loopback port that nothing listens on right now: the system picks one for a listener that is closed
// at once, so a child server can be told to listen there.
core::Result<uint16_t> freeLoopbackPort();

// Splits "host:port"; fails on a missing or invalid port.
core::Result<std::pair<std::string, uint16_t>> splitHostPort(const std::string& address);

}  // namespace net
