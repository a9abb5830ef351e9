/*
 * Holds one HTTP exchange open between two events: the handler sets entered_ and blocks on
 * release_, while a std::async task waits for the reply and carries it back through its future.
 */
#include "support/request_in_flight.h"

#include <chrono>
#include <stdexcept>

namespace testsupport {

RequestInFlight::RequestInFlight() {
  auto server = net::HttpServer::listen("127.0.0.1", 0);
  if (!server) throw std::runtime_error(server.error().message());
  server_ = std::move(*server);
  serving_ = std::jthread([this] {
    (void)server_->serve([this](const net::HttpRequest&, net::HttpResponse& res) {
      entered_.set();
      release_.wait();
      res.body = "done";
    }, {});
  });
  net::ClientRequest request;
  request.url = "http://" + server_->address() + "/api/status";
  answered_ = std::async(std::launch::async, [request] { return net::perform(core::Context::background(), request); });
  if (!entered_.waitFor(std::chrono::seconds(20))) {
    // The destructor does not run for a constructor that throws.
    finish();
    throw std::runtime_error("the request never reached the server");
  }
}

RequestInFlight::~RequestInFlight() { finish(); }

int RequestInFlight::finish(std::string* error) {
  if (finished_) return 0;
  finished_ = true;
  // get() waits for the handler's answer, so the release comes first; clearing serving_ joins its
  // thread, so the server is closed before that.
  release_.set();
  auto head = answered_.get();
  server_->close();
  serving_ = {};
  if (!head) {
    if (error != nullptr) *error = head.error().message();
    return 0;
  }
  return head->status;
}

}  // namespace testsupport
