/*
 * Turns a pinned request into one network call and sorts its outcome. The caller's callbacks are
 * wrapped so that their errors are remembered on the way through; after a failed call, a
 * remembered error wins over the network layer's, and anything else becomes a TransferFailure.
 */
#include "provider/setup/pinned_transfer.h"

#include <optional>

#include "net/redirect.h"
#include "platform/file_verify.h"

namespace provider {

bool followsRedirect(const TransferPolicy& policy, int requestsMade, const net::UrlParts& next) {
  // The first request counts too: with maxRedirects 5, a redirect after request 5 can be followed
  // and one after request 6 is refused.
  if (requestsMade > policy.maxRedirects || next.scheme != "https") return false;
  return !(policy.refuseCredentialsOnRedirect && next.hasUserInfo);
}

core::Result<void> transferPinned(const core::Context& ctx, PinnedRequest request, const TransferPolicy& policy) {
  bool headSeen = false;
  // A callback's failure is the caller's own verdict and must reach it unchanged, not as a transport error.
  std::optional<core::Error> ownError;
  net::ClientRequest req;
  req.url = std::move(request.url);
  req.headers = std::move(request.headers);
  req.trustedCA = policy.trustedCA;
  req.stallLimit = policy.stallLimit;
  req.receiveBuffer = static_cast<long>(platform::kFileBufferSize);
  // Only the URL and headers were moved out of `request`, so its callbacks are still there for
  // these lambdas, which hold it by reference.
  req.onHead = [&](const net::ResponseHead& head) -> core::Result<void> {
    headSeen = true;
    if (auto ok = request.onHead(head); !ok) {
      ownError = ok.error();
      return ok;
    }
    return {};
  };
  req.onBody = [&](std::string_view chunk) -> core::Result<void> {
    if (auto ok = request.onBody(chunk); !ok) {
      ownError = ok.error();
      return ok;
    }
    return {};
  };
  auto rule = [&policy](int requestsMade, const net::UrlParts& next) {
    return followsRedirect(policy, requestsMade, next);
  };
  // One limit for the whole transfer, redirects and body included.
  auto transfer = core::withTimeout(ctx, policy.timeout);
  auto head = net::performFollowing(transfer.ctx, std::move(req), rule);
  if (head) return {};
  if (ownError) return core::fail(*ownError);
  return core::fail(core::Error::typed(TransferFailure{headSeen}, head.error().message(), head.error()));
}

}  // namespace provider
