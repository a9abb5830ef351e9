#include "net/redirect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/context.h"
#include "support/scripted_server.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;

// A redirect whose body is announced as 1 GiB and trickles in, never ending: following it must not wait
// for that body.
TEST(FollowRedirects, ARedirectIsFollowedWithoutWaitingForItsBody) {
  testsupport::ScriptedServer server([](const RecordedRequest& req) {
    if (req.target != "/start") return ScriptedReply(200, "the file");
    auto endless = ScriptedReply(302, std::string(8192, 'r')).declaring(uint64_t{1} << 30).trickled(64, 10ms).held();
    endless.headers.emplace_back("Location", "/file");
    return endless;
  });
  ClientRequest req;
  req.url = server.origin() + "/start";
  std::string body;
  req.onBody = [&body](std::string_view piece) -> core::Result<void> {
    body.append(piece);
    return {};
  };
  auto anyHop = [](int, const UrlParts&) { return true; };
  // Far shorter than the trickle (8 KiB at 64 bytes per 10 ms takes over a second) and its hold.
  auto limit = core::withTimeout(core::Context::background(), 1s);
  auto head = performFollowing(limit.ctx, req, anyHop);
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(body, "the file") << "nothing of the redirect's body reaches the caller";
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/file");
}

}  // namespace
}  // namespace net
