#pragma once

// Asio sockets whose system socket comes from the platform layer, so that no child process inherits
// it: Asio itself creates sockets, and accepts connections, without close-on-exec on POSIX systems (and
// inheritable on Windows), and a child started by any thread of the provider while such a socket is
// open would keep it for its whole life (a listener's port stays bound, a panel connection can be
// answered by the child). For the network code that uses Asio (the HTTP server, the WebSocket link).
//
// Contract: openUninherited() leaves `socket` open for `protocol` (closing what it held), or closed with
// the reason; asyncAcceptUninherited() completes with the next connection on `acceptor`, which must be
// in non-blocking mode, as Asio's async_accept does. Errors are Asio's error codes, so callers handle
// them as they handle Asio's own.
// Thread-safety: as the sockets' own operations: on their I/O thread.

#include <boost/asio/ip/tcp.hpp>
#include <system_error>
#include <utility>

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

template <class Handler>
void asyncAcceptUninherited(boost::asio::ip::tcp::acceptor& acceptor, Handler handler) {
  using boost::asio::ip::tcp;
#if defined(BOOST_ASIO_HAS_IOCP)
  // Asio's completion-port backend cannot wait for a listener to become readable (its wait is a
  // zero-byte read, which a listener refuses) and accepts into a socket of its own making. The
  // connection is kept from children once it is there; a child started meanwhile inherits only its
  // explicit handle list (process.h) on this backend's system anyway.
  acceptor.async_accept([handler = std::move(handler)](boost::system::error_code ec, tcp::socket socket) mutable {
    if (!ec) platform::keepFromChildren(static_cast<platform::NativeHandle>(socket.native_handle()));
    handler(ec, std::move(socket));
  });
#else
  // The acceptor only waits for readiness; the platform layer takes the connection, close-on-exec in the
  // same call (Asio's own accept leaves it inheritable).
  acceptor.async_wait(tcp::acceptor::wait_read, [&acceptor, handler = std::move(handler)](boost::system::error_code ec) mutable {
    tcp::socket socket(acceptor.get_executor());
    if (ec) return handler(ec, std::move(socket));
    auto taken = platform::acceptConnection(static_cast<platform::NativeHandle>(acceptor.native_handle()));
    if (!taken) return handler(asioCode(platform::systemCode(taken.error())), std::move(socket));
    // Nothing to take after all (the client gave up on its way in): wait for the next.
    if (!taken->valid()) return asyncAcceptUninherited(acceptor, std::move(handler));
    auto protocol = acceptor.local_endpoint(ec).protocol();
    if (!ec) socket.assign(protocol, static_cast<tcp::socket::native_handle_type>(taken->get()), ec);
    if (!ec) taken->release();  // the socket object owns it now
    handler(ec, std::move(socket));
  });
#endif
}

}  // namespace net
