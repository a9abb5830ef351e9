/*
 * Runs the coordinator client, api() and requestJSON(), against a scripted local server that
 * records requests and answers as told. Two tables fix how a reply becomes a result: a successful
 * body gives its first JSON value as text to the caller's target, and a refusal becomes an error
 * that carries the status. Other tests cover the request as sent, the time limit, cancellation and
 * an unreachable server. Callers must be able to tell apart an HTTP refusal, a failed connection,
 * and a decoding, target or request-building error, so most checks look at the kind of error as
 * well as its text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/context.h"
#include "provider/coordinator/client.h"
#include "support/scripted_server.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;
using testsupport::ScriptedServer;

struct ReplyCase {
  std::string name;
  int status;
  std::string body;
  // Without a target a successful body is not decoded: the empty body and the one of over 1 MiB
  // both succeed that way.
  bool withTarget;
  // Expected outcome: empty for success, else the error text; "<decoder>" for any decoding error.
  std::string error;
  std::string decoded = "";  // what the target received, on success with a target
};

// The text is wrapped in 12 more bytes, so 500 bytes of text make a body of 512.
std::string errorObject(std::size_t textBytes) { return R"({"error":")" + std::string(textBytes, 'e') + R"("})"; }

std::string padding(std::size_t n) { return std::string(n, ' '); }

// For refusals, the server's own text is quoted only if it is a non-empty string of at most 500
// bytes; 501 bytes fall back to the bare status. So does an error member that comes after 5000
// bytes of padding, beyond the part of the body that is examined.
std::vector<ReplyCase> replyCases() {
  // The size rows turn on where the value ends, not on how long the body is. The pad object is 1
  // MiB plus 10 bytes and fails, while {"ok":1} followed by 1 MiB of spaces succeeds.
  const std::size_t mib = 1048576;
  // On success the target gets the first value alone, without surrounding spaces or what follows.
  // The NUL row passes its length, 7 + 1 + 7 = 15, because a string built from the bare literal
  // would stop at the NUL. In 7843e65e3f00 the number 7843e65 runs straight into a letter, so it
  // is refused. Escaped lone surrogates reach the target as written, but become U+FFFD in an error
  // message.
  return {
      {"redirect", 302, "", false, "Coordinator HTTP 302"},
      {"short error text", 400, R"({"error":"payout refused"})", true, "HTTP 400: payout refused"},
      {"empty error text", 400, R"({"error":""})", true, "Coordinator HTTP 400"},
      {"500 byte error text", 400, errorObject(500), true, "HTTP 400: " + std::string(500, 'e')},
      {"501 byte error text", 400, errorObject(501), true, "Coordinator HTTP 400"},
      {"error text of another type", 409, R"({"error":7})", true, "Coordinator HTTP 409"},
      {"error object past 4096 bytes", 404, R"({"pad":")" + std::string(5000, 'p') + R"(","error":"late"})", false,
       "Coordinator HTTP 404"},
      {"500 not JSON", 500, "<html>upstream crashed</html>", true, "Coordinator HTTP 500"},
      {"200 empty with target", 200, "", true, "<decoder>"},
      {"200 empty without target", 200, "", false, ""},
      {"200 not JSON with target", 200, "ok", true, "<decoder>"},
      {"200 value and trailing data", 201, R"( {"accepted":true} and more)", true, "", R"({"accepted":true})"},
      {"200 value, NUL and trailing data", 200, std::string("{\"a\":1}\0{\"b\":2}", 15), true, "", R"({"a":1})"},
      {"200 value with escaped lone surrogates", 200, R"({"text":"\ud800 and \udfff"} )", true, "",
       R"({"text":"\ud800 and \udfff"})"},
      {"200 number running into letters", 200, "7843e65e3f00", true, "<decoder>"},
      {"error text with an escaped lone surrogate", 422, R"({"error":"bad \ud800"})", true,
       "HTTP 422: bad \xEF\xBF\xBD"},
      {"200 value ends past 1 MiB", 200, R"({"pad":")" + std::string(mib, 'p') + R"("})", true, "<decoder>"},
      {"200 value within 1 MiB, body longer", 200, R"({"ok":1})" + padding(mib), true, "", R"({"ok":1})"},
      {"200 over 1 MiB without target", 200, std::string(mib + 4096, 'x'), false, ""},
  };
}

TEST(CoordinatorClient, ReplyTable) {
  ScriptedServer server;
  for (const auto& c : replyCases()) {
    SCOPED_TRACE(c.name);
    server.setScript([&c](const RecordedRequest&) {
      ScriptedReply r{c.status, c.body};
      // Gives a client that follows redirects somewhere to go; the request count below would then
      // rise by two.
      if (c.status == 302) r.headers.emplace_back("Location", "/elsewhere");
      return r;
    });
    std::string decoded;
    bool called = false;
    // Stays empty unless the case wants a target, and an empty one tells api() to ignore the body.
    ReplyTarget target;
    if (c.withTarget) {
      target = [&](std::string_view json) -> core::Result<void> {
        called = true;
        decoded = std::string(json);
        return {};
      };
    }
    // The server is shared by all rows and its record keeps growing, so each row compares with the
    // count before it.
    auto before = server.requests().size();
    auto result = api(core::Context::background(), server.origin(), "token", "claim", nlohmann::json::object(), target);
    EXPECT_EQ(server.requests().size(), before + 1) << "exactly one request; redirects are not followed";

    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      // Rows without a target expect an empty string here, which is the default of both fields.
      EXPECT_EQ(decoded, c.decoded);
      continue;
    }
    ASSERT_FALSE(result);
    // A target that ran despite an error could have acted on a reply the caller is told has
    // failed.
    EXPECT_FALSE(called);
    const auto& err = result.error();
    EXPECT_FALSE(err.is(connectionFailed()));
    // The decoder's wording is left open. What counts is that there is a message and that the
    // error does not pose as an HTTP refusal, since the status was 2xx.
    if (c.error == "<decoder>") {
      EXPECT_EQ(err.as<CoordinatorHTTPError>(), nullptr);
      EXPECT_FALSE(err.message().empty());
      continue;
    }
    EXPECT_EQ(err.message(), c.error);
    const auto* http = err.as<CoordinatorHTTPError>();
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->StatusCode, c.status);
  }
}

// Replies that fail after their head: cut short (the connection closes before the declared length),
// held (it stays open and silent), or trickled. A refusal is decided by its status; a 2xx reply by its
// first JSON value, as soon as that value is complete.
struct BrokenReplyCase {
  std::string name;
  ScriptedReply reply;
  std::string error;         // empty: success
  std::string decoded = "";  // what the target received, on success
  bool permanent = false;    // what permanentConnectionFailure says of the error
};

// The cuts are placed by byte count: 12 bytes of the refusal end in {"error":"to, so no text can
// be quoted and the bare status remains. The value is 20 bytes long, and its first 10 stop inside
// the inner object, which leaves nothing to decode. The number 42 needs the space after it, since
// more digits could still follow. Only the 401, 403 and 404 rows count as permanent; 503 and
// broken connections do not.
std::vector<BrokenReplyCase> brokenReplyCases() {
  const std::string refusal = R"({"error":"token revoked"})";
  const std::string value = R"({"job":{"id":"0x1"}})";
  return {
      {"401 cut after its error object", ScriptedReply(401, refusal).declaring(refusal.size() + 100),
       "HTTP 401: token revoked", "", true},
      {"403 cut inside its error object", ScriptedReply(403, refusal.substr(0, 12)).declaring(refusal.size()),
       "Coordinator HTTP 403", "", true},
      {"404 cut before any body byte", ScriptedReply(404, "").declaring(50), "Coordinator HTTP 404", "", true},
      {"401 held after its error object", ScriptedReply(401, refusal).declaring(4000).held(), "HTTP 401: token revoked",
       "", true},
      {"403 held inside its error object", ScriptedReply(403, refusal.substr(0, 12)).declaring(4000).held(),
       "Coordinator HTTP 403", "", true},
      {"503 cut after its error object", ScriptedReply(503, refusal).declaring(4000), "HTTP 503: token revoked"},
      {"200 cut after its value", ScriptedReply(200, value + "\n").declaring(value.size() + 100), "", value},
      {"200 held after its value", ScriptedReply(200, value).declaring(value.size() + 100).held(), "", value},
      {"200 trickled, then held", ScriptedReply(200, value).declaring(1 << 30).trickled(3, 5ms).held(), "", value},
      {"200 number held after its delimiter", ScriptedReply(200, "42 ").declaring(100).held(), "", "42"},
      {"200 cut inside its value", ScriptedReply(200, value.substr(0, 10)).declaring(value.size()),
       "Connection failed"},
      {"200 held inside its value", ScriptedReply(200, value.substr(0, 10)).declaring(value.size()).held(),
       "Connection failed"},
  };
}

TEST(CoordinatorClient, BrokenReplyTable) {
  // Long enough for a trickled value; held replies that are decided early return far sooner.
  const auto limit = 800ms;
  ScriptedServer server;
  for (const auto& c : brokenReplyCases()) {
    SCOPED_TRACE(c.name);
    server.answerAlways(c.reply);
    std::string decoded;
    auto target = [&](std::string_view json) -> core::Result<void> {
      decoded = std::string(json);
      return {};
    };
    auto started = std::chrono::steady_clock::now();
    auto result = api(core::Context::background(), server.origin(), "t", "claim", nlohmann::json::object(), target, limit);
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(decoded, c.decoded);
      // A held reply would otherwise last until the limit, so finishing sooner proves that the
      // client stopped at the end of the value. The failing rows have no such check, because a
      // value held halfway can end only by the limit.
      EXPECT_LT(elapsed, limit) << "a complete value ends the transfer";
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(permanentConnectionFailure(result.error()), c.permanent);
  }
}

// The target's error comes back word for word, with no prefix and no HTTP status, so the caller
// can report what was wrong with the content.
TEST(CoordinatorClient, TargetErrorIsTheResult) {
  ScriptedServer server;
  server.answerAlways({200, R"({"job":null})"});
  auto refuse = [](std::string_view) -> core::Result<void> { return core::fail("job member: expected an object"); };
  auto result = api(core::Context::background(), server.origin(), "t", "claim", nlohmann::json::object(), refuse);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "job member: expected an object");
}

// The four calls run one after another, so the recorded requests can be checked by index. api()
// takes a route name and puts the worker path before it, while requestJSON() takes a complete URL.
TEST(CoordinatorClient, WorkerRouteRequestShape) {
  ScriptedServer server;
  server.answerAlways({200, "{}"});
  // Written out of order on purpose of the check below: nlohmann::json keeps object members sorted
  // by key, so they leave as answer, id, lease.
  nlohmann::json body = {{"lease", "l"}, {"answer", "a"}, {"id", "0x1"}};
  ASSERT_TRUE(api(core::Context::background(), server.origin(), "secret-token", "partial", body, {}));
  ASSERT_TRUE(api(core::Context::background(), server.origin(), "", "heartbeat", nlohmann::json::object(), {}));
  // An empty request value sends no body at all, unlike the empty object in the call before, which
  // is sent as {}.
  ASSERT_TRUE(requestJSON(core::Context::background(), "GET", server.origin() + "/api/ai/status", "", {}, {}));
  ASSERT_TRUE(api(core::Context::background(), server.origin(), "t", "finish",
                  RequestValue::record(R"({"id":"0x1","result":"r"})"), {}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/ai/worker/partial");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(requests[0].body, R"({"answer":"a","id":"0x1","lease":"l"})") << "members in alphabetical order";

  EXPECT_EQ(requests[1].target, "/api/ai/worker/heartbeat");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt) << "no bearer header without a token";
  EXPECT_EQ(requests[1].body, "{}");

  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json") << "set also for an empty body";

  EXPECT_EQ(requests[3].body, R"({"id":"0x1","result":"r"})") << "a typed record goes out as written";
}

// The server holds its answer for an hour, so only the 300 ms limit can end the call. The 30 s
// bound is loose to suit slow machines; it just rules out waiting for the server.
TEST(CoordinatorClient, SilentServerIsCutByTheCallLimit) {
  ScriptedServer server;
  server.answerAlways({200, "{}", std::chrono::hours(1)});
  auto started = std::chrono::steady_clock::now();
  auto result = api(core::Context::background(), server.origin(), "t", "claim", nlohmann::json::object(), {}, 300ms);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(connectionFailed()));
  EXPECT_EQ(result.error().message(), "Connection failed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(CoordinatorClient, CancellationMidTransferReturnsAtOnce) {
  ScriptedServer server;
  server.answerAlways({200, "{}", std::chrono::hours(1)});
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // Cancels only after the server has received the request, so the call is already waiting for its
  // reply. The thread is declared after the server and joins on destruction, so the server
  // outlives it.
  std::jthread canceller([&server, cancel = cancel] {
    server.waitForRequests(1);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = api(ctx, server.origin(), "t", "claim", nlohmann::json::object(), {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(connectionFailed()));
  // Far below the call limit: the transfer is woken by the cancellation, not by a timer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Different causes must give the same kind of error, so callers need a single check for them.
TEST(CoordinatorClient, TransportFailuresCollapse) {
  std::string closedOrigin;
  {
    // Started only to obtain an address. Once the block ends the server is gone and nothing should
    // be listening there.
    ScriptedServer gone;
    closedOrigin = gone.origin();
  }
  auto refused = api(core::Context::background(), closedOrigin, "t", "claim", nlohmann::json::object(), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(connectionFailed()));

  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // Cancelled before the call is made, unlike the test above, where the transfer is already under
  // way.
  cancel();
  auto cancelled = api(ctx, closedOrigin, "t", "claim", nlohmann::json::object(), {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(connectionFailed()));
}

// The URL has an unclosed bracket and the method contains a space, so neither request can be
// built. These are the caller's mistakes: they must not look like connection failures, which might
// be worth retrying, and the message names the bad part.
TEST(CoordinatorClient, MalformedRequestGivesTheBuilderError) {
  ScriptedServer server;
  auto badURL = requestJSON(core::Context::background(), "GET", "http://[::1", "", {}, {});
  ASSERT_FALSE(badURL);
  EXPECT_FALSE(badURL.error().is(connectionFailed()));
  EXPECT_THAT(badURL.error().message(), testing::HasSubstr("http://[::1"));

  auto badMethod = requestJSON(core::Context::background(), "GET NOW", server.origin() + "/x", "", {}, {});
  ASSERT_FALSE(badMethod);
  EXPECT_FALSE(badMethod.error().is(connectionFailed()));
  EXPECT_THAT(badMethod.error().message(), testing::HasSubstr("invalid method"));
  // The second call had a working server to talk to, so an empty record shows it was stopped
  // before anything was sent.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace provider
