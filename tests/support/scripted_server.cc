/*
 * Runs an HTTP server on its own thread, records what arrives and turns the script's reply into a
 * plain or a streamed response. serve() handles each request, while the test reads the records and
 * swaps the script from outside. mu_ guards both the script and the records, and arrived_ wakes
 * tests waiting for a count.
 */
#include "support/scripted_server.h"

#include <strings.h>

#include <algorithm>
#include <stdexcept>

namespace testsupport {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first, since strncasecmp over k.size() bytes alone would also accept
    // a longer `name` that merely begins with k.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  auto server = net::HttpServer::listen("127.0.0.1", 0);
  if (!server) throw std::runtime_error("scripted server: " + server.error().message());
  server_ = std::move(*server);
  net::ServerLimits limits;
  limits.bodyLimit = 4 << 20;
  thread_ = std::jthread([this, limits] {
    (void)server_->serve([this](const net::HttpRequest& req, net::HttpResponse& res) { serve(req, res); }, limits);
  });
}

ScriptedServer::~ScriptedServer() {
  // Closing comes first: it is what makes serve() return, and the join below waits for that.
  server_->close();
  thread_ = {};  // joins: serve returns once every connection has ended
}

std::string ScriptedServer::origin() const { return "http://" + server_->address(); }

void ScriptedServer::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void ScriptedServer::setScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void ScriptedServer::answerAlways(ScriptedReply reply) {
  setScript([reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ScriptedServer::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  // The predicate looks at the current total, so requests recorded before the call count too, and
  // those dropped by clearRequests() do not.
  return arrived_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

void ScriptedServer::serve(const net::HttpRequest& req, net::HttpResponse& res) {
  RecordedRequest recorded{req.method, req.target, req.headers, req.body};
  Script script;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(recorded);
    // The script is copied under the lock but run after it is released, so it may itself call
    // requests() or setScript() without deadlock.
    script = script_;
  }
  // Waiters wake before the script runs, so a test can act while the reply is still delayed.
  arrived_.notify_all();
  ScriptedReply reply;
  reply.status = 404;
  if (script) reply = script(recorded);
  if (reply.delay.count() > 0) req.ctx.waitFor(reply.delay);
  res.status = reply.status;
  res.setHeader("Content-Type", "application/json");
  for (auto& [k, v] : reply.headers) res.setHeader(k, v);
  // Only a reply with none of these three set goes out whole. A pieceDelay without pieceBytes
  // therefore changes nothing.
  if (!reply.declaredLength && reply.pieceBytes == 0 && !reply.holdOpen) {
    res.body = std::move(reply.body);
    return;
  }
  // For the body "{}", declaring(100) announces 100 bytes while the stream below sends 2.
  res.setHeader("Content-Length", std::to_string(reply.declaredLength.value_or(reply.body.size())));
  core::Context ctx = req.ctx;
  // The closure owns the reply and a copy of the context because it is called after serve() has
  // returned.
  res.stream = [reply = std::move(reply), ctx](const std::function<bool(std::string_view)>& write) {
    std::string_view rest = reply.body;
    std::size_t piece = reply.pieceBytes == 0 ? rest.size() : reply.pieceBytes;
    for (bool first = true; !rest.empty(); first = false) {
      // A 40-byte body in pieces of 16 goes out as 16, 16 and 8, with two delays. A wait cut short
      // ends the stream.
      if (!first && reply.pieceDelay.count() > 0 && !ctx.waitFor(reply.pieceDelay)) return;
      std::size_t n = std::min(piece, rest.size());
      if (!write(rest.substr(0, n))) return;
      rest.remove_prefix(n);
    }
    if (reply.holdOpen) ctx.wait();
  };
}

}  // namespace testsupport
