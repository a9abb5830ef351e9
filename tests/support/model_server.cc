/*
 * Runs an HTTP server on its own thread that answers from a table of routes. The reply helpers
 * build routes that send a fixed body, and the sse helpers build the event text for streamed ones.
 * Each request is recorded and its route looked up under mu_, which also guards setRoute and
 * requests, so tests may change routes while the server runs.
 */
#include "support/model_server.h"

namespace testsupport {

using json = nlohmann::json;

const std::string kModelPrompt = "<|user|>Name a color.<|assistant|>";
const std::string kSseDone = "data: [DONE]\n\n";

std::string sseData(const std::string& payload) { return "data: " + payload + "\n\n"; }

std::string sseContent(const std::string& text) {
  // The extra brace level makes choices an array of one object: "Blue" gives data:
  // {"choices":[{"delta":{"content":"Blue"},"index":0}]} and a blank line.
  return sseData(json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump());
}

std::string sseUsage(int completionTokens) {
  return sseData(json{{"choices", json::array()}, {"usage", {{"completion_tokens", completionTokens}}}}.dump());
}

Route replyJSON(json value, int status) {
  // Captures by value, since the route is called long after this function has returned.
  return [value, status](const net::HttpRequest&, net::HttpResponse& res) {
    res.status = status;
    res.setHeader("Content-Type", "application/json");
    res.body = value.dump();
  };
}

Route replyStream(std::string stream, std::string type, int status) {
  return [stream, type, status](const net::HttpRequest&, net::HttpResponse& res) {
    res.status = status;
    res.setHeader("Content-Type", type);
    res.body = stream;
  };
}

ScriptedModelServer::ScriptedModelServer(std::map<std::string, Route> overrides) {
  routes_ = {
      {"/apply-template", replyJSON({{"prompt", kModelPrompt}})},
      {"/tokenize", replyJSON({{"tokens", {1, 2, 3}}})},
      {"/v1/chat/completions", replyStream(sseContent("Blue") + sseContent(" sky") + sseUsage(2) + kSseDone)},
  };
  // Runs after the defaults are in place, so an override with the same path replaces one. No lock
  // is needed because the server thread has not started.
  for (auto& [path, route] : overrides) routes_[path] = std::move(route);
  // Port 0 lets the system pick a free port. Listening before the thread starts means the address
  // is known once the constructor returns.
  server_ = net::HttpServer::listen("127.0.0.1", 0).value();
  thread_ = std::jthread([this] {
    (void)server_->serve(
        [this](const net::HttpRequest& req, net::HttpResponse& res) {
          Route route;
          {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
            auto it = routes_.find(req.path);
            // Copies the route so that it runs outside the lock: a slow route does not hold up
            // other requests, and a route may itself call setRoute or requests.
            if (it != routes_.end()) route = it->second;
          }
          // Covers an unknown path and also one whose route was set to an empty function.
          if (!route) {
            res.status = 404;
            return;
          }
          route(req, res);
        },
        net::ServerLimits{});
  });
}

ScriptedModelServer::~ScriptedModelServer() {
  // Closing must come first, as join waits for serve to return.
  server_->close();
  thread_.join();
}

std::string ScriptedModelServer::port() const {
  auto address = server_->address();
  return address.substr(address.rfind(':') + 1);
}

std::vector<net::HttpRequest> ScriptedModelServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedModelServer::setRoute(const std::string& path, Route route) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(route);
}

}  // namespace testsupport
