#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"

namespace testsupport {

using Route = std::function<void(const net::HttpRequest&, net::HttpResponse&)>;

// Pieces of a streamed chat completion, as the model server writes them.
std::string sseData(const std::string& payload);
std::string sseContent(const std::string& text);
std::string sseUsage(int completionTokens);
extern const std::string kSseDone;

Route replyJSON(nlohmann::json value, int status = 200);
Route replyStream(std::string stream, std::string type = "text/event-stream; charset=utf-8", int status = 200);

extern const std::string kModelPrompt;

// A stand-in for the local model server: answers each route by script (a template, a tokenizer and a
// two-token completion unless overridden) and records every request.
class ScriptedModelServer {
 public:
  explicit ScriptedModelServer(std::map<std::string, Route> overrides = {});
  ~ScriptedModelServer();

  std::string baseURL() const { return "http://" + server_->address(); }
  std::string port() const;
  std::vector<net::HttpRequest> requests();
  void setRoute(const std::string& path, Route route);

 private:
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::unique_ptr<net::HttpServer> server_;
  std::vector<net::HttpRequest> requests_;
  std::jthread thread_;
};

}  // namespace testsupport
