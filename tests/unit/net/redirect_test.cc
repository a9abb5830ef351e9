#include "net/redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "support/scripted_server.h"

namespace net {
namespace {

using testsupport::RecordedRequest;
using testsupport::ScriptedReply;

ScriptedReply redirectTo(int status, std::string location) {
  ScriptedReply r(status, "moved");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

ClientRequest postTo(const std::string& url) {
  ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = "payload";
  req.headers.emplace_back("X-Kept", "yes");
  return req;
}

auto anyHop = [](int, const UrlParts&) { return true; };

// Which redirects are followed and what the next request becomes: 301 to 303 turn into a bodiless GET,
// 307 and 308 repeat the request as it was; other statuses are the reply itself. Headers always go along.
TEST(PerformFollowing, EachRedirectStatusGivesItsNextRequest) {
  struct Case {
    int status;
    bool followed;
    std::string nextMethod;
    std::string nextBody;
  } cases[] = {
      {301, true, "GET", ""},      {302, true, "GET", ""},  {303, true, "GET", ""},
      {307, true, "POST", "payload"}, {308, true, "POST", "payload"},
      {300, false, "", ""},        {305, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testsupport::ScriptedServer server([&](const RecordedRequest& req) {
      return req.target == "/start" ? redirectTo(c.status, "/next") : ScriptedReply(200, "final");
    });
    auto head = performFollowing(core::Context::background(), postTo(server.origin() + "/start"), anyHop);
    ASSERT_TRUE(head.has_value()) << head.error().message();
    auto requests = server.requests();
    if (!c.followed) {
      EXPECT_EQ(head->status, c.status);
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    EXPECT_EQ(head->status, 200);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/next");
    EXPECT_EQ(requests[1].method, c.nextMethod);
    EXPECT_EQ(requests[1].body, c.nextBody);
    EXPECT_EQ(requests[1].header("X-Kept"), "yes");
  }
}

// The rule sees every hop, numbered by the requests made so far, with the resolved target; refusing any
// hop ends the transfer with redirectRefused() and sends nothing further.
TEST(PerformFollowing, TheRuleJudgesEveryHop) {
  struct Case {
    int refuseAt;  // the hop the rule refuses; 0: none
    std::size_t requestsSent;
  } cases[] = {{0, 3}, {1, 1}, {2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuseAt);
    testsupport::ScriptedServer server([](const RecordedRequest& req) {
      if (req.target == "/a") return redirectTo(302, "/b?x=1");
      if (req.target == "/b?x=1") return redirectTo(307, "c");
      return ScriptedReply(200, "end");
    });
    std::vector<std::pair<int, std::string>> seen;
    auto rule = [&](int requestsMade, const UrlParts& next) {
      seen.emplace_back(requestsMade, next.path + (next.query.empty() ? "" : "?" + next.query));
      return requestsMade != c.refuseAt;
    };
    ClientRequest req;
    req.url = server.origin() + "/a";
    auto head = performFollowing(core::Context::background(), req, rule);
    if (c.refuseAt == 0) {
      ASSERT_TRUE(head.has_value()) << head.error().message();
      EXPECT_EQ(head->status, 200);
    } else {
      ASSERT_FALSE(head.has_value());
      EXPECT_TRUE(head.error().is(redirectRefused()));
    }
    EXPECT_EQ(server.requests().size(), c.requestsSent);
    std::vector<std::pair<int, std::string>> expected = {{1, "/b?x=1"}, {2, "/c"}};
    expected.resize(c.refuseAt == 0 ? 2 : static_cast<std::size_t>(c.refuseAt));
    EXPECT_EQ(seen, expected);
  }
}

// A Location that does not parse is a transport failure, never followed and never shown to the rule.
TEST(PerformFollowing, AnUnparsableLocationIsATransportFailure) {
  testsupport::ScriptedServer server([](const RecordedRequest&) { return redirectTo(302, "http://host:99999/"); });
  bool asked = false;
  ClientRequest req;
  req.url = server.origin() + "/";
  auto head = performFollowing(core::Context::background(), req, [&](int, const UrlParts&) { return asked = true; });
  ASSERT_FALSE(head.has_value());
  EXPECT_NE(head.error().as<TransportFailure>(), nullptr) << head.error().message();
  EXPECT_FALSE(asked);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace net
