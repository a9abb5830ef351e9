#pragma once

// Asio sockets whose system socket comes from the platform layer, so that no child process inherits
// it: Asio itself creates sockets, and accepts connections, without close-on-exec on POSIX systems (and
// inheritable on Windows), and a child started by any thread of the provider while such a socket is
// open would keep it for its whole life (a listener's port stays bound, a panel connection can be
// answered by the child). For the network code that uses Asio (the HTTP server, the WebSocket link).
//
// Contract: openUninherited() leaves `socket` open for `protocol` (closing what it held), or closed with
// the reason; adoptAccepted() takes the next connection waiting on `acceptor` (a non-blocking one:
// nothing waiting leaves `socket` closed with no error). Errors are Asio's error codes, so callers handle
// them as they handle Asio's own.
// Thread-safety: as the sockets' own operations: on their I/O thread.

#include <boost/asio/ip/tcp.hpp>
#include <system_error>

#include "platform/socket.h"
#include "platform/system_error.h"

namespace net {

// A platform reason in the form Asio reports its own: errno values and Winsock's codes in the system
// category, portable conditions in the generic one.
inline boost::system::error_code asioCode(std::error_code code) {
  if (code.category() == std::generic_category()) return {code.value(), boost::system::generic_category()};
  return {code.value(), boost::system::system_category()};
}

template <class Socket>
boost::system::error_code openUninherited(Socket& socket, const boost::asio::ip::tcp& protocol) {
  boost::system::error_code ec;
  socket.close(ec);
  auto opened = platform::openStreamSocket(protocol.family());
  if (!opened) return asioCode(platform::systemCode(opened.error()));
  socket.assign(protocol, static_cast<typename Socket::native_handle_type>(opened->get()), ec);
  if (!ec) opened->release();  // the socket object owns it now
  return ec;
}

inline boost::system::error_code adoptAccepted(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto taken = platform::acceptConnection(static_cast<platform::NativeHandle>(acceptor.native_handle()));
  if (!taken) return asioCode(platform::systemCode(taken.error()));
  if (!taken->valid()) return ec;
  auto protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) return ec;
  socket.assign(protocol, static_cast<boost::asio::ip::tcp::socket::native_handle_type>(taken->get()), ec);
  if (!ec) taken->release();
  return ec;
}

}  // namespace net
