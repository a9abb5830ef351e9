#pragma once

#include <atomic>
#include <string>

#include "config.h"
#include "net/http_server.h"

namespace fakellama {

// What the command line of server mode fixed.
struct ServerArgs {
  std::string model;
  std::string alias;
  int port = 0;
  std::string apiKey;
  std::string device;
};

// The model server's HTTP side.
class ModelServer {
 public:
  ModelServer(const Config& config, ServerArgs args) : config_(config), args_(std::move(args)) {}
  void markLoaded() { loaded_ = true; }
  void handle(const net::HttpRequest& req, net::HttpResponse& res);

 private:
  void chat(const net::HttpRequest& req, net::HttpResponse& res);

  const Config& config_;
  ServerArgs args_;
  std::atomic<bool> loaded_{false};
};

}  // namespace fakellama
