/*
 * Runs a request as a loop of single exchanges: each hop's head callback spots a redirect, and the
 * loop then re-aims the request or returns the result.
 */
#include "net/redirect.h"

#include <optional>
#include <string>

namespace net {

const core::Error& redirectRefused() {
  static const core::Error err("redirect refused");
  return err;
}

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

core::Result<ResponseHead> performFollowing(const core::Context& ctx, ClientRequest req, const RedirectRule& rule,
                                            const Exchange& exchange) {
  auto userHead = std::move(req.onHead);
  auto userBody = std::move(req.onBody);
  for (int requests = 1;; ++requests) {
    std::optional<std::string> location;
    ClientRequest hop = req;
    hop.onHead = [&](const ResponseHead& head) -> core::Result<void> {
      // A redirect status without a Location leaves this empty, so that reply reaches the caller
      // as the final one.
      if (isRedirect(head.status)) location = head.header("Location");
      // A redirect's body says nothing the next hop needs, and a server may make it as long and slow as
      // it likes: the hop ends with its head.
      if (location) return core::fail(readEnough());
      return userHead ? userHead(head) : core::Result<void>{};
    };
    hop.onBody = [&](std::string_view piece) -> core::Result<void> {
      if (!userBody) return {};
      return userBody(piece);
    };
    auto head = exchange(ctx, hop);
    // Following relies on the exchange returning the head as a success after readEnough(); an
    // error ends the loop here.
    if (!head || !location) return head;

    auto next = parseUrl(*location, req.url);
    if (!next) {
      return core::fail(core::Error::typed(TransportFailure{next.error().message()}, next.error().message()));
    }
    // A rule accepting counts below 3 allows three requests: it sees 1, then 2, and refuses at 3.
    if (!rule(requests, *next)) return core::fail(redirectRefused());
    req.url = next->url;
    // A POST answered with 303 continues as a bodiless GET, with 307 as the same POST.
    if (head->status != 307 && head->status != 308) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
    }
  }
}

}  // namespace net
