/*
 * Sends a table of HTTP requests, each under its own proxy environment variables, and checks which
 * ones reach a counting proxy and which go direct. One loopback server answers direct requests for
 * the whole table, while each case gets a fresh proxy and a scoped environment, so request lines
 * recorded for one case cannot count for the next. Placeholders in a case are filled in first,
 * then the request runs, and last the proxy's request lines and the reply body are compared with
 * the expected ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "net/http_client.h"
#include "stall_lookup.h"
#include "support/counting_proxy.h"
#include "support/scoped_env.h"
#include "support/scripted_server.h"

namespace net {
namespace {

using testsupport::kProxyReply;

// Names under the stand-in resolver's suffix: a request that goes to them directly fails at once,
// without any network; only a proxy can "reach" them.
const std::string kFarHost = std::string("coordinator") + stall_lookup::kStallSuffix;

// Both spellings are cleared before each case; a variable left over from the machine running the
// test would otherwise change the route.
const std::vector<std::string> kProxyVariables = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                                  "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

struct ProxyCase {
  std::string name;
  // Variables to set; "<proxy>" stands for the proxy's URL.
  std::vector<std::pair<std::string, std::string>> env;
  // "<server>" stands for the loopback server's port.
  std::string url;
  // A row that stops after its URL takes these defaults: proxy settings apply, yet the proxy must
  // see nothing and the request must fail.
  bool useProxy = true;
  std::string proxiedLine = "";  // the request line the proxy must see; empty: the proxy must see nothing
  std::string body = "";         // the reply body expected; empty: the request fails
};

std::vector<ProxyCase> proxyCases() {
  const std::string farHttps = "https://" + kFarHost + "/api/ai/status";
  const std::string farHttp = "http://" + kFarHost + "/file";
  // An https request shows the proxy only the host and port of the tunnel, never its path, whereas
  // a plain http request carries the whole URL in its GET line.
  const std::string connect = "CONNECT " + kFarHost + ":443 HTTP/1.1";
  const std::string get = "GET " + farHttp + " HTTP/1.1";
  const std::vector<std::pair<std::string, std::string>> everyProxy = {
      {"HTTPS_PROXY", "<proxy>"}, {"HTTP_PROXY", "<proxy>"}, {"http_proxy", "<proxy>"}, {"ALL_PROXY", "<proxy>"}};
  return {
      {"HTTPS_PROXY carries https", {{"HTTPS_PROXY", "<proxy>"}}, farHttps, true, connect},
      {"https_proxy carries https", {{"https_proxy", "<proxy>"}}, farHttps, true, connect},
      {"HTTP_PROXY carries http", {{"HTTP_PROXY", "<proxy>"}}, farHttp, true, get, kProxyReply},
      {"http_proxy carries http", {{"http_proxy", "<proxy>"}}, farHttp, true, get, kProxyReply},
      {"NO_PROXY exempts a host", {{"HTTPS_PROXY", "<proxy>"}, {"NO_PROXY", kFarHost}}, farHttps},
      {"no_proxy exempts a domain from HTTP_PROXY", {{"HTTP_PROXY", "<proxy>"}, {"no_proxy", stall_lookup::kStallSuffix}},
       farHttp},
      {"127.0.0.1 is never proxied", everyProxy, "http://127.0.0.1:<server>/x", true, "", R"({"via":"server"})"},
      {"localhost is never proxied", everyProxy, "http://localhost:<server>/x", true, "", R"({"via":"server"})"},
      {"::1 is never proxied", everyProxy, "http://[::1]:<server>/x"},
      {"a direct request ignores the proxy", everyProxy, farHttps, false},
  };
}

// Replaces only the first occurrence; text without the mark, such as a NO_PROXY host, comes back
// unchanged.
std::string substitute(std::string text, const std::string& mark, const std::string& value) {
  if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
  return text;
}

TEST(HttpClientProxy, EnvironmentTable) {
  testsupport::ScriptedServer server;
  server.answerAlways({200, R"({"via":"server"})"});
  const std::string serverPort = server.origin().substr(server.origin().rfind(':') + 1);
  for (const auto& c : proxyCases()) {
    SCOPED_TRACE(c.name);
    testsupport::CountingProxy proxy;
    testsupport::ScopedEnv env;
    for (const auto& name : kProxyVariables) env.unset(name);
    for (const auto& [name, value] : c.env) env.set(name, substitute(value, "<proxy>", proxy.url()));

    ClientRequest req;
    req.url = substitute(c.url, "<server>", serverPort);
    req.useProxy = c.useProxy;
    std::string body;
    req.onBody = [&body](std::string_view piece) -> core::Result<void> {
      body.append(piece);
      return {};
    };
    auto head = perform(core::Context::background(), req);

    auto lines = proxy.requestLines();
    if (c.proxiedLine.empty()) {
      // The message is evaluated only when the check fails, so front() is not called on an empty
      // list.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.proxiedLine);
    }
    if (c.body.empty()) {
      // An answer with a status other than 200 counts as a failed request too.
      EXPECT_FALSE(head.has_value() && head->status == 200);
    } else {
      ASSERT_TRUE(head.has_value()) << head.error().message();
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(body, c.body);
    }
  }
}

}  // namespace
}  // namespace net
