#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace net {

// The status line and headers of a reply, as received.
struct ResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent

  // The last value of header `name` (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limit for the whole exchange; zero means none beyond the context's.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // Size of libcurl's receive buffer, and so the largest piece onBody receives; zero: libcurl's default.
  long receiveBuffer = 0;
  // PEM certificates to trust instead of the system's store for https; empty means the system's store.
  // Lets a test trust its own loopback authority without weakening verification.
  std::string trustedCA;
  // Redirects are never followed here: a 3xx is the reply, and callers that follow them check each hop.
  // Proxies from the environment are never used.

  // Called once the head has arrived, before any body byte; returning an error ends the exchange with
  // that error.
  std::function<core::Result<void>(const ResponseHead&)> onHead;
  // Called with each piece of the body as it arrives; returning an error ends the exchange with it.
  std::function<core::Result<void>(std::string_view)> onBody;
};

// How an exchange failed below HTTP (no reply, or a reply cut short). Errors returned by the callbacks
// and the context's own error pass through unchanged instead.
struct TransportFailure {
  std::string reason;
};

// Performs one HTTP exchange with libcurl. The context's end aborts the transfer at once (the transfer
// waits on a multi handle that the context wakes), and the result is then the context's error.
// A method that is not an HTTP token or a URL that does not parse is refused before anything is sent,
// with an error that is neither a TransportFailure nor the context's.
core::Result<ResponseHead> perform(const core::Context& ctx, const ClientRequest& req);

}  // namespace net
