#pragma once

// The control panel as the latency benchmarks measure it: the provider's own server, handler, reply
// header fields and limits (servePanel, controlPanelLimits), serving an App in a temporary home in this
// process, and a client that asks for the status route the way a browser's poll does.
//
// Contract: the panel serves from construction until destruction; statusRequest() is an authorised
// GET of /api/status on a connection of its own ("Connection: close"). Errors: a server that cannot
// listen throws std::runtime_error (a benchmark that cannot run has no figure); a failed request is
// reported by getStatus's result. Thread-safety: getStatus and dialLoopback may be called from any
// thread; a PanelServer belongs to the benchmark that made it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "platform/fd.h"
#include "provider/app/app.h"
#include "support/temp_dir.h"

namespace benchsupport {

class PanelServer {
 public:
  PanelServer();
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& statusRequest() const { return request_; }

 private:
  testsupport::TempDir home_;
  std::unique_ptr<net::HttpServer> server_;
  std::unique_ptr<provider::App> app_;
  uint16_t port_ = 0;
  std::string request_;
  std::jthread serving_;
};

// A loopback TCP connection to `port` with Nagle off; invalid when the connection is refused.
platform::UniqueFd dialLoopback(uint16_t port);

// Sends `request` on a fresh connection and reads the reply to its end (the request asks the server to
// close); true when it is a 200. Waits at most `bound` for each read.
bool getStatus(uint16_t port, const std::string& request, std::chrono::seconds bound = std::chrono::seconds(120));

// The p-th percentile (0 to 1) of the samples; 0 for none.
double percentile(std::vector<double> samples, double p);

}  // namespace benchsupport
