#pragma once

// Plain TCP helpers over file descriptors, for loopback links to local child servers. Dialing ends at once
// with the context's error when it ends. Errors: a value naming the failed step (a bad address, the
// system call and its error). Thread-safety: free functions without shared state.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/fd.h"

namespace net {

// A connected TCP socket to an IPv4 address ("127.0.0.1") and port, within `timeout`; the context's end
// aborts the attempt at once.
core::Result<platform::UniqueFd> dialTCP(const core::Context& ctx, const std::string& ip, uint16_t port,
                                         std::chrono::milliseconds timeout);

// A socket listening on 127.0.0.1, at a port the system picked.
struct LoopbackListener {
  platform::UniqueFd fd;
  uint16_t port = 0;
};
core::Result<LoopbackListener> listenLoopback(int backlog = 1);

// A loopback port that nothing listens on right now: the system picks one for a listener that is closed
// at once, so a child server can be told to listen there.
core::Result<uint16_t> freeLoopbackPort();

// Splits "host:port"; fails on a missing or invalid port.
core::Result<std::pair<std::string, uint16_t>> splitHostPort(const std::string& address);

// Writes all of `data` to the socket `fd`, retrying short writes; a closed peer is an error, not a signal.
core::Result<void> writeAll(int fd, std::string_view data);

}  // namespace net
