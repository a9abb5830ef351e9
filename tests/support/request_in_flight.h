#pragma once

// An HTTP exchange held open in the middle: a server of the product's own (net::HttpServer) whose handler
// waits, and the product's HTTP client waiting for its answer. While it is held, the process has the
// sockets a running control panel has (its listener, an accepted connection, an outgoing one), which is
// what a test of what children inherit needs.
//
// Contract: the constructor returns once the handler has been entered; finish() lets it answer and
// returns the status the client got (0 when the exchange failed, with `error` saying why). The destructor
// finishes an exchange still held and closes the server. Errors: a server that cannot listen, or a
// request that never reaches the handler within 20 s, throws std::runtime_error. Thread-safety: one
// test thread uses it.

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/sync.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace testsupport {

class RequestInFlight {
 public:
  RequestInFlight();
  ~RequestInFlight();
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;

  // "127.0.0.1:PORT" of the server.
  std::string address() const { return server_->address(); }
  int finish(std::string* error = nullptr);

 private:
  std::unique_ptr<net::HttpServer> server_;
  core::Event entered_, release_;
  std::jthread serving_;
  std::future<core::Result<net::ResponseHead>> answered_;
  bool finished_ = false;
};

}  // namespace testsupport
