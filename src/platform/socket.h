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

// A new stream socket of `family` (AF_INET, AF_INET6) that no child inherits, from its creation on, for
// the libraries that make sockets of their own (the HTTP server's acceptor, the HTTP client, WebSocket
// links): a socket open while a child starts must not outlive the provider in that child. Overlapped on
// Windows, as completion ports need. Errors read "socket: <reason>".
core::Result<UniqueFd> openStreamSocket(int family);

// The next connection waiting on the listening socket `listener`, in blocking mode and not inherited by
// children from its creation on; an invalid handle when a listener in non-blocking mode had none waiting
// (or the one waiting was abandoned before it was taken). Errors read "accept: <reason>" and carry the
// system's reason (descriptor limits among them).
core::Result<UniqueFd> acceptConnection(NativeHandle listener);

// Marks a socket that another library created so that no child started later inherits it.
void keepFromChildren(NativeHandle socket);

// Sends small writes at once instead of waiting to merge them; harmless on sockets without the option.
void setNoDelay(NativeHandle socket);

// How TCP keepalive probes a connection on which nothing moves: the first probe after `idle` without
// traffic, then one every `interval`, and the connection fails after `count` unanswered probes. Home
// routers and NATs forget a quiet flow after a few minutes, and a laptop wakes with flows whose peer has
// long gone; the system's default (two hours before the first probe) notices neither in time. With
// these values a vanished peer fails the connection's reads about a minute after traffic stopped.
struct KeepAlive {
  std::chrono::seconds idle{30};
  std::chrono::seconds interval{10};
  int count = 3;
};

// Turns TCP keepalive on for a connected or connecting socket, with `probes` where the system lets a
// program choose them (the probe count is the system's own on Windows before 10 version 1709). Best
// effort: a socket that refuses a setting keeps the system's value for it, since a link without
// keepalive still has the deadlines of its owner.
void setKeepAlive(NativeHandle socket, const KeepAlive& probes = {});

// Ends both directions of a connection: blocked and later reads and writes on it return.
void shutdownSocket(NativeHandle socket);

}  // namespace platform
