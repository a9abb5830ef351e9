/*
 * Takes addresses apart and finds a free loopback port by opening a listener and letting it go
 * again.
 */
#include "net/tcp.h"

#include <charconv>
#include <cstring>

namespace net {

core::Result<std::pair<std::string, uint16_t>> splitHostPort(const std::string& address) {
  // The last colon splits, so "[::1]:8080" gives the host "[::1]", brackets kept, and port 8080.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return core::fail("missing port in address " + address);
  unsigned port = 0;
  const char* first = address.data() + colon + 1;
  const char* last = address.data() + address.size();
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || first == last || port == 0 || port > 65535) {
    return core::fail("invalid port in address " + address);
  }
  return std::pair{address.substr(0, colon), static_cast<uint16_t>(port)};
}

core::Result<uint16_t> freeLoopbackPort() {
  auto listener = listenLoopback();
  if (!listener) return core::fail(listener.error());
  // Nothing reserves the port once the listener is gone.
  return listener->port;
}

}  // namespace net
