#pragma once

// The one transfer step of every pinned download (the runtime, the models, the stage runtime and the
// stages): a GET of the pinned URL under a transfer policy, its redirects followed under that policy's
// rule, its reply handed to the caller's callbacks, which write, hash and judge the bytes. The callers own
// their files (a fresh temporary file, or a partial file that is resumed) and their sentences; this unit
// owns how the network is spoken to, so that the redirect, credential, stall and time rules are the same
// for all of them.
//
// Errors: an error a callback returned, passed on unchanged; otherwise one carrying TransferFailure, which
// says whether the reply's head had arrived (a refused redirect has none; Stop or the time cap during the
// body has one). Callers map the two cases to their own sentences. Stateless; thread-safe for distinct
// callbacks.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/http_client.h"
#include "net/url.h"

namespace provider {

// How one transfer is carried out. The release uses the defaults of each kind of download; tests shorten
// the time limits or trust their own loopback certificate authority.
struct TransferPolicy {
  std::chrono::milliseconds timeout{};  // the whole transfer, redirects and body included
  std::string trustedCA{};              // PEM certificates to trust instead of the system's; empty: the system's
  // A transfer that receives nothing for this long has lost its link: it fails then, instead of holding
  // the download (and the phase the user sees) until the whole transfer's limit.
  std::chrono::milliseconds stallLimit{60000};
  int maxRedirects = 5;  // redirects followed, each to "https" only
  // A redirect to a URL that carries user information would hand credentials chosen by whoever answered
  // the first request to the next host: refused unless a policy asks otherwise.
  bool refuseCredentialsOnRedirect = true;
};

// The transfer failed on its own (no answer, a refused redirect, a broken or stalled body, Stop, the cap).
struct TransferFailure {
  bool headArrived = false;  // the body failed after the reply had begun, rather than no reply at all
};

// Whether a transfer under `policy` follows a redirect to `next` after `requestsMade` requests.
bool followsRedirect(const TransferPolicy& policy, int requestsMade, const net::UrlParts& next);

// One GET of `url` with `headers`, under `policy`. `onHead` sees the final reply's head before any of its
// body; `onBody` receives the body in chunks. Either stops the transfer with its own error.
struct PinnedRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::function<core::Result<void>(const net::ResponseHead&)> onHead{};
  std::function<core::Result<void>(std::string_view)> onBody{};
};
core::Result<void> transferPinned(const core::Context& ctx, PinnedRequest request, const TransferPolicy& policy);

}  // namespace provider
