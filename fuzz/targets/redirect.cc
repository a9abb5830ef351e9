// Redirect handling: the first request is answered with a redirect whose Location is the input, and the
// transfer follows it under a rule that allows only the first origin, at most twice. The first byte
// chooses the redirect status. The exchanges happen in memory, as perform makes them (callbacks, the
// end of a hop at its head): over loopback HTTP a run took milliseconds, all of them spent outside the
// code under test.
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "net/redirect.h"
#include "net/url.h"
#include "support/fuzz_input.h"

namespace {

constexpr char kOrigin[] = "http://127.0.0.1:8080";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static constexpr int kStatuses[] = {301, 302, 303, 307, 308, 300, 304};
  static const net::UrlParts origin = [] {
    auto parsed = net::parseUrl(kOrigin);
    if (!parsed) std::abort();
    return *parsed;
  }();
  if (size == 0) return 0;
  std::string location(fuzzsupport::text(data + 1, size - 1));
  int status = kStatuses[data[0] % std::size(kStatuses)];

  // A server that redirects "/start" to the input and answers everything else with a small body.
  auto exchange = [&](const core::Context&, const net::ClientRequest& req) -> core::Result<net::ResponseHead> {
    auto target = net::parseUrl(req.url);
    if (!target) std::abort();  // the transfer only ever requests what it parsed
    net::ResponseHead head;
    bool start = req.url == std::string(kOrigin) + "/start";
    head.status = start ? status : 200;
    if (start) head.headers.emplace_back("Location", location);
    if (req.onHead) {
      if (auto r = req.onHead(head); !r) {
        if (r.error().is(net::readEnough())) return head;
        return core::fail(r.error());
      }
    }
    if (req.onBody) {
      if (auto r = req.onBody("{}"); !r && !r.error().is(net::readEnough())) return core::fail(r.error());
    }
    return head;
  };
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::string(kOrigin) + "/start";
  req.body = "{}";
  auto rule = [&](int requestsMade, const net::UrlParts& next) {
    return requestsMade < 3 && next.scheme == "http" && next.host == origin.host && next.port == origin.port;
  };
  (void)net::performFollowing(core::Context::background(), std::move(req), rule, exchange);
  return 0;
}
