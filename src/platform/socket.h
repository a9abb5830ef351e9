#pragma once

// TCP sockets over IPv4: connecting with a deadline and cancellation, listening on the loopback address,
// and the per-connection settings the provider needs.
//
// Contract: sockets are returned in blocking mode and are not inherited by children. Errors read
// "<operation> <address>: <reason>" and carry the system's reason (system_error.h); a connection attempt
// ended by its context fails with the context's error, one past its timeout with "connect <ip:port>: timed
// out".
// Thread-safety: the functions keep no state. shutdownSocket may be called from any thread while another
// thread is blocked reading the same socket: that read then returns.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/fd.h"

namespace platform {

// A connected TCP socket to an IPv4 address ("127.0.0.1") and port, within `timeout`; the context's end
// aborts the attempt at once. Small writes go out at once (no merging delay).
core::Result<UniqueFd> dialTCP(const core::Context& ctx, const std::string& ip, uint16_t port,
                               std::chrono::milliseconds timeout);

// A socket listening on 127.0.0.1, at a port the system picked.
struct LoopbackListener {
  UniqueFd fd;
  uint16_t port = 0;
};
core::Result<LoopbackListener> listenLoopback(int backlog = 1);

// Sends small writes at once instead of waiting to merge them; harmless on sockets without the option.
void setNoDelay(NativeHandle socket);

// Ends both directions of a connection: blocked and later reads and writes on it return.
void shutdownSocket(NativeHandle socket);

}  // namespace platform
