#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_server.h"
#include "provider/app.h"

namespace provider {

// The body of every POST route; only the start route reads the members.
struct controlRequest {
  std::string payout;
  std::string device;
  std::optional<bool> shared;
  std::string mode;
  std::optional<int64_t> cacheGiB;
};

// Decodes the first JSON value of `body`; data after it is ignored.
core::Result<controlRequest> decodeControlRequest(std::string_view body);

// "shared", "individual" or "collective" from the request's `mode` and `shared` members.
core::Result<std::string> contributionMode(const std::string& mode, std::optional<bool> shared);

inline constexpr uint64_t kControlBodyLimit = 4096;

// The control panel's handler: the request checks, the API routes and the embedded page files.
void handler(app& a, const net::HttpRequest& req, net::HttpResponse& res);

}  // namespace provider
