#pragma once

// One HTTP exchange over libcurl, bound to a context. The caller sees the reply's head and body through
// callbacks and decides how much of it to read; errors are values (see perform). Each call owns its
// handles, so calls on different threads share nothing but libcurl's global state.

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
  // A reply that stops arriving: once no byte of it came for this long the exchange fails with a
  // TransportFailure, long before a whole-transfer limit would end it. Zero: no such limit. Only for
  // replies that flow continuously (downloads), not for a server that may think for a while.
  std::chrono::milliseconds stallLimit{0};
  // Size of libcurl's receive buffer, and so the largest piece onBody receives; zero: libcurl's default.
  long receiveBuffer = 0;
  // PEM certificates to trust instead of the system's store for https; empty means the system's store.
  // Lets a test trust its own loopback authority without weakening verification.
  std::string trustedCA;
  // Redirects are never followed here: a 3xx is the reply, and callers that follow them check each hop.

  // Whether the platform's proxy settings apply: the environment's https_proxy/HTTPS_PROXY,
  // http_proxy/HTTP_PROXY, all_proxy and no_proxy/NO_PROXY, read as libcurl reads them (HTTP_PROXY as
  // well). Loopback hosts (localhost, net::isLoopback) are always reached directly: the local model
  // server and test peers live there. False connects directly whatever the environment says, for a
  // link that must reach its host without a middleman.
  bool useProxy = true;

  // Called once the head has arrived, before any body byte; returning an error ends the exchange with
  // that error.
  std::function<core::Result<void>(const ResponseHead&)> onHead;
  // Called with each piece of the body as it arrives; returning an error ends the exchange with it.
  // Either callback may return readEnough() instead: the exchange then ends at once as a success.
  std::function<core::Result<void>(std::string_view)> onBody;
};

// What a callback returns when the reply has given all that its caller will read of it (a complete JSON
// value, a redirect's head): perform stops the transfer without waiting for the rest of the body and
// returns the head.
const core::Error& readEnough();

// How an exchange failed below HTTP (no reply, or a reply cut short). Errors returned by the callbacks
// and the context's own error pass through unchanged instead.
struct TransportFailure {
  std::string reason;
};

// Performs one HTTP exchange with libcurl. The context's end aborts the transfer at once (the transfer
// waits on a multi handle that the context wakes), and the result is then the context's error. This holds
// during a slow name lookup too: the lookup's thread is left to finish on its own, never waited for.
// A method that is not an HTTP token or a URL that does not parse is refused before anything is sent,
// with an error that is neither a TransportFailure nor the context's.
core::Result<ResponseHead> perform(const core::Context& ctx, const ClientRequest& req);

}  // namespace net
