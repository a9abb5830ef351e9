#pragma once

// The control panel's HTTP surface on loopback: the request checks (Host, the session token compared in
// constant time, Origin), the JSON API (status, start, stop, devices, install, rewards) and the embedded
// page. Long work is handed to the App's operation slot; a route never blocks on it except the rewards
// refresh, which is bounded by the request's context. Errors reach the page as {"error": text} with 400,
// or as plain 401/403/404/405 for a refused request; every reply carries the same security header fields
// (panelHeaders), which servePanel has the server add, so its own refusals carry them too. Thread-safe: the server calls it from many threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_server.h"
#include "provider/app/app.h"
#include "provider/status/mode.h"

namespace provider {

// The body of every POST route; only the start route reads the members.
struct ControlRequest {
  std::string payout;
  std::string device;
  std::optional<bool> shared;
  std::string mode;
  std::optional<int64_t> cacheGiB;
};

// Decodes the first JSON value of `body`; data after it is ignored.
core::Result<ControlRequest> decodeControlRequest(std::string_view body);

// The mode a start asks for: its `mode` member ("shared", "individual", "collective"), else the older
// `shared` flag (true: collective, false: individual), else shared. Any other name is an error.
core::Result<Mode> contributionMode(const std::string& mode, std::optional<bool> shared);

inline constexpr uint64_t kControlBodyLimit = 4096;

// The limits the control panel's server runs with: the page's requests are small and local, so a client
// that needs seconds for a header or a body is stalling, not slow.
inline net::ServerLimits controlPanelLimits() {
  net::ServerLimits limits;
  limits.readHeaderTimeout = std::chrono::seconds(5);
  limits.readTimeout = std::chrono::seconds(10);
  limits.writeTimeout = std::chrono::seconds(20);
  limits.idleTimeout = std::chrono::seconds(30);
  limits.bodyLimit = kControlBodyLimit;
  return limits;
}

// The control panel's handler: the request checks, the API routes and the embedded page files.
void handler(App& a, const net::HttpRequest& req, net::HttpResponse& res);

// The header fields of every reply of the panel (page, files, API, refusals, and the server's own replies
// to malformed requests): no caching, no content sniffing, no use by other origins, no referrer, and the
// page's content policy.
const net::HeaderFields& panelHeaders();

// Serves the panel on `server` until it closes: `handler` for every request, panelHeaders() on every
// reply. Fails as HttpServer::serve does.
core::Result<void> servePanel(net::HttpServer& server, App& a, const net::ServerLimits& limits);

}  // namespace provider
