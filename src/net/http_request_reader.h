#pragma once

// Reading one HTTP/1.1 request for the server: Beast's parser under the server's header and body
// limits, turned into an HttpRequest, or into the answer the server owes a request it could not read.
// It reads from any byte source, not from a socket, so that the fuzz target feeds it from memory.
//
// Contract: bytes are read into `buffer` as needed; bytes past the request stay there for the next one
// (a pipelined request). Header sections are limited to 64 KiB. A body beyond the limit is not read: the
// request comes back with `bodyTooLarge` and its body's beginning, and the connection must not be kept.
// Errors: never thrown; a request that cannot be read comes back as a Failure (see there).
// Thread-safety: none; one reader per source and buffer.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "net/http_server.h"

namespace net {

// Where a request's bytes come from.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // Reads at least one byte into `into`, or fails with `ec` (end of stream included).
  virtual std::size_t readSome(boost::asio::mutable_buffer into, boost::beast::error_code& ec) = 0;
  // The header is in and a body is still to come (the server moves its deadline from the header's to the
  // whole request's here).
  virtual void beforeBody() {}
};

struct RequestRead {
  // What the server answers when the request could not be read: nothing (the client went away or was
  // too slow: the connection just ends), or one of its own error replies after which it ends.
  enum class Failure { kNone, kEnded, kHeaderTooLarge, kBadRequest };
  Failure failure = Failure::kNone;
  HttpRequest request;  // its `ctx` is left to the caller
  unsigned version = 11;
  bool keepAlive = false;  // the client asked to keep the connection, and its body was read whole
};

// Reads one request. `quiet` tells a failed read of the header that warrants no answer (the client left,
// a timeout, the server closing) from one that gets 400.
RequestRead readRequest(RequestSource& source, boost::beast::flat_buffer& buffer, uint64_t bodyLimit,
                        const std::function<bool(const boost::beast::error_code&)>& quiet);

}  // namespace net
