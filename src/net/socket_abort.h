#pragma once

// Ending an Asio TCP socket at once from its I/O thread, for the network code that runs operations on
// it (the HTTP server's connections, the WebSocket link).
//
// Contract: every operation pending on the socket completes with operation_aborted (or its own earlier
// result), the peer sees the connection end, and the socket is closed. Pending operations are cancelled
// before the close, not left to it: Windows promises that closing a socket cancels its overlapped
// operations, but Wine does not always keep that promise, and a send left pending on a closed socket
// never completes, so whoever waits for it waits for ever.
// Errors: none; a socket already closed or reset is simply left closed.
// Thread-safety: call on the socket's I/O thread, like every other operation on it.

#include <boost/asio/ip/tcp.hpp>

namespace net {

inline void abortSocket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace net
