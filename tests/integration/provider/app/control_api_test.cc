/*
 * Drives the panel's HTTP routes end to end: the fixture serves an App from a loopback server on a
 * thread of its own, while the test thread sends requests through a client or as raw bytes.
 * Replies are judged by status, header fields and body text, often byte for byte, so a change of
 * wording breaks tests here. What a reply does not show is read from the App's state, once an
 * operation that a request began has been waited for. The last test needs no server and calls the
 * mode decision directly.
 */
#include "provider/app/control_api.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/http_client.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using testsupport::httpRequest;
using testsupport::HttpReply;

constexpr const char* kSessionToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The capital A is deliberate input: accepted starts use this address, so upper-case digits pass,
// while StartValidatesItsMembers sees an upper-case 0X prefix refused.
constexpr const char* kPanelPayout = "0x00000000000000000000000000000000000000A1";

// The control API on a real loopback server, driven by a real HTTP client.
class ControlApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port. The server has to listen before the App is built,
    // because the App is given the address that results.
    auto listening = net::HttpServer::listen("127.0.0.1", 0);
    ASSERT_TRUE(listening);
    server = std::move(*listening);
    host = server->address();
    a = std::make_unique<App>(dir.path(), kSessionToken, host);
    net::ServerLimits limits;
    limits.bodyLimit = kControlBodyLimit;
    // The thread uses both the server and the App through this fixture, so neither may go away
    // before it has been joined.
    serving = std::jthread([this, limits] { (void)servePanel(*server, *a, limits); });
  }
  // The order matters: closing the server lets servePanel return, the join waits for that, and
  // only then can the App be destroyed without the serving thread still using it.
  void TearDown() override {
    server->close();
    serving.join();
    a.reset();
  }

  std::string url(const std::string& path) { return "http://" + host + path; }
  std::vector<std::string> auth() { return {std::string("Authorization: Bearer ") + kSessionToken}; }
  HttpReply post(const std::string& path, const std::string& body) { return httpRequest("POST", url(path), auth(), body); }
  // Returns at once when no operation was ever begun, since done() is null then. A timeout is
  // recorded as a fatal failure but leaves only this helper, so the calling test carries on.
  void waitIdle() {
    if (auto done = a->done()) {
      ASSERT_TRUE(done->waitFor(10s));
    }
  }
  // Returns a copy, so a test can compare several members of one moment without staying inside
  // withState.
  State snapshot() {
    return a->withState([](const State& s) { return s; });
  }

  testsupport::TempDir dir;
  std::unique_ptr<net::HttpServer> server;
  std::string host;
  std::unique_ptr<App> a;
  std::jthread serving;
};

// Several cases break two rules at once, so the status tells which check comes first: an unknown
// route gives 401 without a token, 400 with a token and bad JSON, and 404 only when both are
// right. A wrong Host is refused with 403 even with the right token.
TEST_F(ControlApiTest, RequestChecksInOrder) {
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string replyBody;
  };
  const std::string port = host.substr(host.find(':') + 1);
  const std::string bearer = std::string("Authorization: Bearer ") + kSessionToken;
  const std::string wrongLength = std::string("Authorization: Bearer ") + kSessionToken + "0";
  // Keeps the length and changes just the last character, so this case cannot be refused by length
  // as the one above can. The token ends in f, which becomes 0.
  std::string wrongToken = bearer;
  wrongToken.back() = wrongToken.back() == '0' ? '1' : '0';
  // The body limit is met exactly and then passed by one: two bytes of JSON plus 4094 spaces make
  // 4096 and are accepted, 4095 spaces make 4097 and are refused. Text after the first JSON value
  // is tolerated, but a body without any value is not.
  const Case cases[] = {
      {"page with localhost host", "GET", "/", {"Host: localhost:" + port}, "", 403, "Invalid host\n"},
      {"api with localhost host", "GET", "/api/status", {"Host: localhost:" + port, bearer}, "", 403, "Invalid host\n"},
      {"head of page", "HEAD", "/", {}, "", 405, ""},
      {"post outside api", "POST", "/", {}, "{}", 405, "Method not allowed\n"},
      {"missing page file", "GET", "/missing.js", {}, "", 404, "404 page not found\n"},
      {"status without token", "GET", "/api/status", {}, "", 401, "Unauthorized\n"},
      {"unknown api without token", "POST", "/api/nothing", {}, "{}", 401, "Unauthorized\n"},
      {"token of other length", "GET", "/api/status", {wrongLength}, "", 401, "Unauthorized\n"},
      {"wrong token", "GET", "/api/status", {wrongToken}, "", 401, "Unauthorized\n"},
      {"lowercase scheme", "GET", "/api/status", {std::string("Authorization: bearer ") + kSessionToken}, "", 401,
       "Unauthorized\n"},
      {"origin null", "GET", "/api/status", {bearer, "Origin: null"}, "", 403, "Invalid origin\n"},
      {"origin localhost", "GET", "/api/status", {bearer, "Origin: http://localhost:" + port}, "", 403,
       "Invalid origin\n"},
      {"get of a post route", "GET", "/api/start", {bearer}, "", 405, "Method not allowed\n"},
      {"post of the status route", "POST", "/api/status", {bearer}, "{}", 404, "404 page not found\n"},
      {"stop with empty body", "POST", "/api/stop", {bearer}, "", 400, "Invalid request\n"},
      {"stop with whitespace body", "POST", "/api/stop", {bearer}, "  \n", 400, "Invalid request\n"},
      {"stop with an array", "POST", "/api/stop", {bearer}, "[]", 400, "Invalid request\n"},
      {"stop", "POST", "/api/stop", {bearer}, "{}", 200, R"({"ok":true})"},
      {"stop with data after the value", "POST", "/api/stop", {bearer}, "{} trailing", 200, R"({"ok":true})"},
      {"stop with own origin", "POST", "/api/stop", {bearer, "Origin: http://" + host}, "{}", 200, R"({"ok":true})"},
      {"unknown route with bad json", "POST", "/api/nothing", {bearer}, "nope", 400, "Invalid request\n"},
      {"unknown route", "POST", "/api/nothing", {bearer}, "{}", 404, "404 page not found\n"},
      {"body of 4096 bytes", "POST", "/api/stop", {bearer}, "{}" + std::string(4094, ' '), 200, R"({"ok":true})"},
      {"body of 4097 bytes", "POST", "/api/stop", {bearer}, "{}" + std::string(4095, ' '), 400, "Invalid request\n"},
      {"wrong member type", "POST", "/api/start", {bearer}, R"({"payout":5})", 400, "Invalid request\n"},
      {"fractional cache", "POST", "/api/start", {bearer}, R"({"cacheGiB":1.5})", 400, "Invalid request\n"},
  };
  for (const auto& c : cases) {
    HttpReply r = httpRequest(c.method, url(c.path), c.headers, c.body);
    // Without a completed exchange the status and body mean nothing, so a transport error ends the
    // test here.
    ASSERT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.replyBody) << c.name;
    // Security headers on every reply, refusals included.
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.name;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.name;
    EXPECT_EQ(r.header("cross-origin-resource-policy"), "same-origin") << c.name;
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << c.name;
    EXPECT_NE(r.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos) << c.name;
    // Status 400 is left out because it does not always come as plain text: a start refused for
    // its members answers 400 with JSON.
    if (c.status >= 400 && c.status != 400) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

// Every reply, whatever produced it, carries the fields that keep other origins from sniffing, embedding or
// caching the panel's replies: successes, refusals of the handler, and the server's own refusals of
// requests it cannot even read.
TEST_F(ControlApiTest, EveryReplyCarriesTheSecurityHeaders) {
  // These are searched for as raw text, so the spelling and letter case of the names count as well
  // as the values.
  const std::string fields[] = {"Cache-Control: no-store", "X-Content-Type-Options: nosniff",
                                "Cross-Origin-Resource-Policy: same-origin", "Referrer-Policy: no-referrer"};
  struct Case {
    std::string name, request;
    int status;
  };
  const std::string bearer = std::string("Authorization: Bearer ") + kSessionToken + "\r\n";
  // Whatever is passed as extra lands between two header fields and must therefore end its own
  // line with CR LF, as bearer does.
  auto get = [&](const std::string& path, const std::string& extra) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
  };
  // Written out as raw bytes so that the table can hold a request line without a target, and a
  // 70000-byte field that overruns the header section and gives 431.
  const Case cases[] = {
      {"page", get("/", ""), 200},
      {"script", get("/app.js", ""), 200},
      {"image", get("/logo.png", ""), 200},
      {"settings script", get("/settings.js", ""), 200},
      {"canonical redirect", get("/index.html", ""), 301},
      {"status", get("/api/status", bearer), 200},
      {"start refused", "POST /api/start HTTP/1.1\r\nHost: " + host + "\r\n" + bearer +
                            "Content-Length: 2\r\nConnection: close\r\n\r\n{}", 400},
      {"unauthorized", get("/api/status", ""), 401},
      {"missing file", get("/missing.css", ""), 404},
      {"malformed request", "GET\r\n\r\n", 400},
      {"header section too large", get("/", "X-Big: " + std::string(70000, 'v') + "\r\n"), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = testsupport::rawExchange(host, c.request);
    EXPECT_EQ(testsupport::rawStatus(reply), c.status) << reply.substr(0, 300);
    // Adding 2 keeps the CR LF that ends the last field, so every field can be matched between two
    // line ends. If the reply has no blank line, npos + 2 wraps to 1, the head shrinks to one
    // character and the field checks fail.
    std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    for (const auto& field : fields) EXPECT_NE(head.find("\r\n" + field + "\r\n"), std::string::npos) << field << "\n" << head;
    EXPECT_NE(head.find("\r\nContent-Security-Policy: default-src 'self';"), std::string::npos) << head;
  }
}

// The large cache values step past the integer types one by one: 2^63 is too big for a signed
// 64-bit number, 2^64 for an unsigned one, and -2^63 - 1 lies below the signed range. All get the
// message for the limit, unlike 1.5 in RequestChecksInOrder, which is an invalid request.
TEST_F(ControlApiTest, StartValidatesItsMembers) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({})", "Enter your public TESY payout address."},
      {R"({"payout":"0x0000000000000000000000000000000000000000"})", "Enter your public TESY payout address."},
      {R"({"payout":"0X00000000000000000000000000000000000000a1"})", "Enter your public TESY payout address."},
      {std::string(R"({"payout":")") + kPanelPayout + R"(","device":"vulkan0"})",
       "Choose a detected Vulkan device or automatic selection."},
      {std::string(R"({"payout":")") + kPanelPayout + R"(","device":"Vulkan1234"})",
       "Choose a detected Vulkan device or automatic selection."},
      {std::string(R"({"payout":")") + kPanelPayout + R"(","cacheGiB":1025})", "Cache limit must be 0–1024 GiB."},
      {std::string(R"({"payout":")") + kPanelPayout + R"(","cacheGiB":-1,"mode":"shared"})",
       "Cache limit must be 0–1024 GiB."},
      // Whole numbers beyond the 64-bit range are limits out of range too, not malformed requests.
      {std::string(R"({"payout":")") + kPanelPayout + R"(","cacheGiB":9223372036854775808})",
       "Cache limit must be 0–1024 GiB."},
      {std::string(R"({"payout":")") + kPanelPayout + R"(","cacheGiB":18446744073709551616})",
       "Cache limit must be 0–1024 GiB."},
      {std::string(R"({"payout":")") + kPanelPayout + R"(","cacheGiB":1e30})", "Cache limit must be 0–1024 GiB."},
      {std::string(R"({"payout":")") + kPanelPayout + R"(","cacheGiB":-9223372036854775809})",
       "Cache limit must be 0–1024 GiB."},
      {std::string(R"({"payout":")") + kPanelPayout + R"(","mode":"Shared"})",
       "Choose shared-model, independent-model or legacy RPC contribution."},
  };
  for (const auto& c : cases) {
    HttpReply r = post("/api/start", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.body;
    // JSON errors end with a newline, whereas the ok reply has none. The dash in the cache message
    // is expected as plain UTF-8, not as an escape.
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
  // Refused starts change nothing.
  EXPECT_EQ(snapshot().Phase, "");
  // A null done() shows that no operation was begun at all, not merely that one has already ended.
  EXPECT_FALSE(a->done());
}

// Takes the accepted ends of the cache range, 0 and 1024, next to the refused -1 and 1025. Only
// the acceptance is checked, not how the operation ends; each one must be over before the next
// request, or that would be refused as already running.
TEST_F(ControlApiTest, AcceptedStartBeginsTheOperation) {
  for (const char* extra : {R"("cacheGiB":1024)", R"("cacheGiB":0,"device":"Vulkan12")", R"("shared":true)"}) {
    HttpReply r = post("/api/start", std::string(R"({"payout":")") + kPanelPayout + "\"," + extra + "}");
    EXPECT_EQ(r.status, 200) << extra;
    EXPECT_EQ(r.body, R"({"ok":true})");
    waitIdle();
  }
}

TEST_F(ControlApiTest, OperationsAreRefusedWhileOneRuns) {
  // Nothing sets this event, so the operation lasts until the stop route cancels its context. The
  // operation refers to it by reference and has to end before the test returns.
  core::Event release;
  ASSERT_TRUE(a->begin("Installing", [&](const core::Context& ctx) -> core::Result<void> {
    release.wait(ctx);
    return {};
  }));
  // The payout is valid so that the start request passes its member checks and the running
  // operation is the one reason left to refuse it.
  for (const char* path : {"/api/start", "/api/devices", "/api/install"}) {
    HttpReply r = post(path, std::string(R"({"payout":")") + kPanelPayout + "\"}");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, "{\"error\":\"An operation is already running. Stop it first.\"}\n") << path;
  }
  EXPECT_EQ(snapshot().Phase, "Installing");
  EXPECT_EQ(post("/api/stop", "{}").status, 200);
  // The phase is settled only when the operation has ended, so it is read after this wait.
  waitIdle();
  EXPECT_EQ(snapshot().Phase, "Stopped");
}

TEST_F(ControlApiTest, StatusRouteServesTheRecord) {
  a->update("Serving", "Waiting for jobs <& friends>");
  HttpReply r = httpRequest("GET", url("/api/status"), auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_NE(r.body.find(R"("phase":"Serving","detail":"Waiting for jobs \u003c\u0026 friends\u003e")"),
            std::string::npos)
      << r.body;
}

TEST_F(ControlApiTest, PageFilesAndSettingsAreServed) {
  // Sent without a token: page files are served to a request that the API routes would answer with
  // 401.
  HttpReply index = httpRequest("GET", url("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<html"), std::string::npos);

  HttpReply canonical = httpRequest("GET", url("/index.html"));
  EXPECT_EQ(canonical.status, 301);
  // The target is relative, so it holds whatever port the server was given.
  EXPECT_EQ(canonical.header("location"), "./");

  HttpReply settings = httpRequest("GET", url("/settings.js"));
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(settings.body.find("explorerAddressURL"), std::string::npos);

  HttpReply escaped = httpRequest("GET", url("/../../etc/passwd"));
  EXPECT_EQ(escaped.status, 404);
}

// A mode that is given wins over the flag: collective with false stays collective. With an empty
// mode, true means collective, false individual and an absent flag shared, which is why the flag
// is optional. Mode names must match exactly, so a capital letter or a leading space is refused.
TEST(ContributionModeTest, ModeOrSharedFlagDecides) {
  struct Case {
    std::string mode;
    std::optional<bool> shared;
    std::string want;  // empty: refused
  } cases[] = {
      {"", std::nullopt, "shared"}, {"", true, "collective"},          {"", false, "individual"},
      {"shared", true, "shared"},   {"individual", std::nullopt, "individual"}, {"collective", false, "collective"},
      {"Shared", std::nullopt, ""}, {" shared", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = contributionMode(c.mode, c.shared);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_EQ(got.error().message(), "Choose shared-model, independent-model or legacy RPC contribution.");
    } else {
      ASSERT_TRUE(got) << c.mode;
      EXPECT_EQ(modeName(*got), c.want);
    }
  }
}

}  // namespace
}  // namespace provider
