#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/fd.h"
#include "platform/socket.h"

namespace testsupport {

// A connected TCP pair over the loopback interface: the `dialled` end and the `accepted` one (not "near"
// and "far": the Windows headers define those as macros). Throws when the system refuses one.
struct LoopbackPair {
  platform::UniqueFd dialled, accepted;
};
LoopbackPair loopbackPair();

#ifndef _WIN32
// This process's TCP connections on the loopback interface to `port`: the dialled ends (whose peer is
// `port`), or the accepted ends (listening on `port`). For tests that check how a component set up a
// socket it does not expose; descriptors may be closed by their owners at any time. POSIX systems only:
// it walks the process's descriptor numbers, which Windows does not list.
std::vector<int> loopbackConnections(uint16_t port, bool accepted);
// Whether TCP_NODELAY is set on the socket `fd`: small writes go out at once.
bool noDelay(int fd);
// The TCP keepalive of the socket `fd`: nothing when it is off, else its probe timing.
std::optional<platform::KeepAlive> keepAlive(int fd);
#endif

}  // namespace testsupport
