// Redirect handling: a loopback server answers the first request with a redirect whose Location is
// the input, and the transfer follows it under a rule that allows only this server, at most twice. The
// first byte chooses the redirect status.
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "net/redirect.h"
#include "net/url.h"
#include "support/fuzz_input.h"
#include "support/scripted_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static constexpr int kStatuses[] = {301, 302, 303, 307, 308, 300, 304};
  // Never destroyed, for the same reason as the HTTP server target's server.
  static testsupport::ScriptedServer& server = *new testsupport::ScriptedServer;
  if (size == 0) return 0;
  std::string location(fuzzsupport::text(data + 1, size - 1));
  // A header value cannot carry line breaks or NULs; those would fuzz the server's writer, not the client.
  if (location.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return 0;
  int status = kStatuses[data[0] % std::size(kStatuses)];
  server.clearRequests();
  server.setScript([&](const testsupport::RecordedRequest& r) {
    if (r.target != "/start") return testsupport::ScriptedReply(200, "{}");
    testsupport::ScriptedReply reply(status, "");
    reply.headers.emplace_back("Location", location);
    return reply;
  });
  auto origin = net::parseUrl(server.origin());
  if (!origin) std::abort();
  net::ClientRequest req;
  req.method = "POST";
  req.url = server.origin() + "/start";
  req.body = "{}";
  req.timeout = std::chrono::seconds(5);
  auto rule = [&](int requestsMade, const net::UrlParts& next) {
    return requestsMade < 3 && next.scheme == "http" && next.host == origin->host && next.port == origin->port;
  };
  (void)net::performFollowing(core::Context::background(), std::move(req), rule);
  return 0;
}
