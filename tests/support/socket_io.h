#pragma once

// Test-side socket calls that the platform layer leaves out because the provider never needs them:
// accepting with a time limit, waiting for data with a time limit, closing only the sending side, and
// reading or writing exact amounts. They work alike on POSIX systems and on Windows, so a test that
// plays a peer reads the same everywhere.
//
// Contract: every wait has a time limit and reports running out as "nothing" (an invalid handle, false,
// std::nullopt), never as an exception; a reset or a refused call counts as the peer having gone.
// Thread-safety: no state is kept; one reader and one writer per socket at a time.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace testsupport {

// A listening socket on 127.0.0.1:<port>, for a test that must stand where a program built for a fixed
// port expects its peer; invalid when the port is taken.
platform::UniqueFd listenLoopbackAt(uint16_t port, int backlog = 16);

// A plain TCP connection to 127.0.0.1:<port>; invalid when nothing listens there.
platform::UniqueFd dialLoopback(uint16_t port);

// The next connection on the listening socket `listener`; invalid when none came within `timeout`.
platform::UniqueFd acceptWithin(platform::NativeHandle listener, std::chrono::milliseconds timeout);

// Whether the socket has something to read, or has ended, within `timeout`.
bool readableWithin(platform::NativeHandle sock, std::chrono::milliseconds timeout);

// The index of the first of `socks` that has something to read (or has ended) within `timeout`; -1 when
// none has.
int firstReadable(std::initializer_list<platform::NativeHandle> socks, std::chrono::milliseconds timeout);

// All of `bytes`; false when the peer has gone.
bool sendAll(platform::NativeHandle sock, std::string_view bytes);

// Exactly `n` bytes; nothing when the peer closed or `timeout` passed first.
std::optional<std::string> readExact(platform::NativeHandle sock, std::size_t n,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether the peer closed the connection (an end of stream within `timeout`, with no data first).
bool peerClosed(platform::NativeHandle sock, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Ends the sending direction only, like a client with nothing more to say; reading goes on.
void shutdownWrite(platform::NativeHandle sock);

// Makes closing the socket reset the connection (RST) instead of ending it in order: the peer's reads
// fail rather than see an end of stream, as when a router in between gives up on the flow.
void resetOnClose(platform::NativeHandle sock);

}  // namespace testsupport
