#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_server.h"

namespace testsupport {

// What the scripted server answers.
struct ScriptedReply {
  ScriptedReply() = default;
  ScriptedReply(int status, std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status), body(std::move(body)), delay(delay) {}

  int status = 200;
  std::string body;
  // Content-Type is "application/json" unless set here.
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering (or until the server closes): a slow or silent peer.
  std::chrono::milliseconds delay{0};

  // A peer that fails after its head. The head declares `declaredLength` body bytes (the body's own size
  // when unset); the body goes out in pieces of `pieceBytes` (0: at once) with `pieceDelay` before each
  // piece after the first. Then the connection closes, which cuts a reply that declared more; with
  // `holdOpen` it stays open, silent, until the server closes.
  std::optional<uint64_t> declaredLength;
  std::size_t pieceBytes = 0;
  std::chrono::milliseconds pieceDelay{0};
  bool holdOpen = false;

  // Chainable: ScriptedReply(200, "{}").declaring(100).held(), ….trickled(16, 20ms)
  ScriptedReply& declaring(uint64_t bytes) { return declaredLength = bytes, *this; }
  ScriptedReply& trickled(std::size_t bytes, std::chrono::milliseconds every) {
    pieceBytes = bytes;
    pieceDelay = every;
    return *this;
  }
  ScriptedReply& held() { return holdOpen = true, *this; }
};

// A request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name` (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// An HTTP server on 127.0.0.1 with a port of its own that records every request and answers what the
// test's script returns for it (404 without a script). It serves on a thread of its own until destroyed.
class ScriptedServer {
 public:
  using Script = std::function<ScriptedReply(const RecordedRequest&)>;

  explicit ScriptedServer(Script script = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string origin() const;

  void setScript(Script script);
  // Answers every request with `reply`.
  void answerAlways(ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  // Forgets the requests recorded so far: a server that lives for millions of requests (a fuzz target's)
  // would otherwise keep every one of them.
  void clearRequests();
  // Waits until `count` requests have arrived, at most `bound`; whether they did.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  void serve(const net::HttpRequest& req, net::HttpResponse& res);

  std::unique_ptr<net::HttpServer> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  Script script_;
  std::vector<RecordedRequest> requests_;
  std::jthread thread_;
};

}  // namespace testsupport
