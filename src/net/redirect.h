#pragma once

// Following redirects hop by hop under a caller's rule, on top of perform (which never follows them).
// Errors: redirectRefused(), a TransportFailure for a Location that does not parse, else perform's.
// Stateless; safe on any thread.

#include <functional>

#include "core/context.h"
#include "core/error.h"
#include "net/http_client.h"
#include "net/url.h"

namespace net {

// Decides whether a transfer follows a redirect to `next`, after `requestsMade` requests of it.
using RedirectRule = std::function<bool(int requestsMade, const UrlParts& next)>;

// The error of a redirect that the rule refused.
const core::Error& redirectRefused();

// Performs `req` and follows its redirects (301, 302, 303, 307 and 308 with a Location header) while
// `rule` accepts them, each as a request to the new URL with the same headers; 301 to 303 turn the
// request into a bodiless GET. Only the final reply reaches the request's callbacks; a redirect is
// followed as soon as its head has arrived, without reading its body. A refused redirect fails with redirectRefused(), a Location that does not
// parse as a transport failure.
// Each request goes through `exchange`, perform unless a caller stands in for the network (the fuzz
// target does, so that redirects are followed in memory).
using Exchange = std::function<core::Result<ResponseHead>(const core::Context&, const ClientRequest&)>;
core::Result<ResponseHead> performFollowing(const core::Context& ctx, ClientRequest req, const RedirectRule& rule,
                                            const Exchange& exchange = perform);

}  // namespace net
