/*
 * Checks what refreshRewards leaves in the app's state and returns for each kind of coordinator
 * reply. A test saves an identity or not, scripts the server, calls refresh() and reads the stored
 * balance back through withState. Three outcomes are kept apart: a verified balance is stored
 * whole, an unacceptable one is replaced by an "unavailable" balance while the call still
 * succeeds, and a failed call returns an error. The last test takes the same path through the
 * control API's handler.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/context.h"
#include "net/http_server.h"
#include "provider/app/app.h"
#include "provider/app/control_api.h"
#include "provider/coordinator/identity.h"
#include "provider/coordinator/rewards.h"
#include "support/key_home.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

using testsupport::ScriptedServer;

constexpr const char* kRewardsPayout = "0xabcdef0123456789abcdef0123456789abcdef01";
#ifdef _WIN32
constexpr const char* kUnlockRefused =
    "Cannot unlock this provider identity. Use the same Windows account that registered it.";
#else
constexpr const char* kUnlockRefused =
    "Cannot unlock this provider identity. Use the same user account that registered it.";
#endif
constexpr const char* kUnavailable = "Current withdrawal balance is unavailable. Your earned total is unchanged.";

// A reply that passes every check; tests change one field at a time. The payout is kRewardsPayout
// in upper-case hex digits, so keeping this balance also shows that the address comparison ignores
// case. The extra "note" member must not make decoding fail.
nlohmann::json verifiedReply() {
  return {{"status", "verified"},
          {"scope", "testnet escrow, this payout address"},
          {"payout", "0xABCDEF0123456789ABCDEF0123456789ABCDEF01"},
          {"chainId", 10777},
          {"withdrawableWei", "1500000000000000000"},
          {"updatedAt", 1765000000000},
          {"actions", {{{"label", "Withdraw"}, {"to", "0x2222222222222222222222222222222222222222"},
                        {"data", "0x3ccfd60b"}, {"value", "0"}, {"availableWei", "1500000000000000000"}}}},
          {"note", "ignored"}};
}

class Rewards : public testing::Test {
 protected:
  void saveIdentity() { ASSERT_TRUE(ensureIdentity(dir.path(), kRewardsPayout)); }

  std::shared_ptr<const RewardBalance> balance() {
    return a.withState([](const State& s) { return s.RewardBalance; });
  }

  // Looks at every field, so a rejected reply that leaked even one value into the stored balance
  // is caught. The amount must be absent, not "0": an unknown balance is not an empty one.
  void expectFreshUnavailable() {
    auto b = balance();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->status, "unavailable");
    EXPECT_EQ(b->scope, "");
    EXPECT_EQ(b->payout, "");
    EXPECT_EQ(b->chainId, 0);
    EXPECT_FALSE(b->withdrawableWei.has_value());
    EXPECT_EQ(b->updatedAt, 0);
    EXPECT_TRUE(b->actions.empty());
  }

  core::Result<void> refresh() { return refreshRewards(core::Context::background(), a); }

  testsupport::KeyHome home;
  testsupport::TempDir dir;
  ScriptedServer server;
  // Must stay below dir and server: members are initialised in declaration order, and this one
  // reads both.
  App a{dir.path(), std::string(64, 's'), "127.0.0.1:1", server.origin()};
};

TEST_F(Rewards, NoIdentityMakesNoCall) {
  // The reply would be accepted, so only the missing identity can explain the unavailable balance.
  server.answerAlways({200, verifiedReply().dump()});
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(server.requests().empty());
  expectFreshUnavailable();
}

TEST_F(Rewards, VerifiedBalanceForThisIdentityIsKept) {
  saveIdentity();
  server.answerAlways({200, verifiedReply().dump()});
  ASSERT_TRUE(refresh());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/ai/worker/rewards");
  EXPECT_EQ(requests[0].body, "{}");
  // ensureIdentity chose the token, so the expected header is built from the identity read back
  // from disk.
  auto saved = loadIdentity(dir.path());
  ASSERT_TRUE(saved && saved->has_value());
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + (*saved)->token);

  auto b = balance();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->status, "verified");
  EXPECT_EQ(b->scope, "testnet escrow, this payout address");
  EXPECT_EQ(b->payout, "0xABCDEF0123456789ABCDEF0123456789ABCDEF01");
  EXPECT_EQ(b->chainId, 10777);
  EXPECT_EQ(b->withdrawableWei, "1500000000000000000");
  EXPECT_EQ(b->updatedAt, 1765000000000);
  ASSERT_EQ(b->actions.size(), 1u);
  EXPECT_EQ(b->actions[0].label, "Withdraw");
  EXPECT_EQ(b->actions[0].to, "0x2222222222222222222222222222222222222222");
  EXPECT_EQ(b->actions[0].data, "0x3ccfd60b");
  EXPECT_EQ(b->actions[0].value, "0");
  EXPECT_EQ(b->actions[0].availableWei, "1500000000000000000");
}

TEST_F(Rewards, UntrustedBalanceIsStoredUnavailableWithSuccess) {
  saveIdentity();
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
  };
  // Each entry spoils one field of a good reply, so a failure points at a single check. The HTTP
  // call itself works in all of them, hence the success result.
  const Case cases[] = {
      {"no status", [](nlohmann::json& r) { r.erase("status"); }},
      {"not verified", [](nlohmann::json& r) { r["status"] = "estimated"; }},
      {"another payout", [](nlohmann::json& r) { r["payout"] = "0x1111111111111111111111111111111111111111"; }},
      {"another chain", [](nlohmann::json& r) { r["chainId"] = 1; }},
      {"no chain", [](nlohmann::json& r) { r.erase("chainId"); }},
      {"null amount", [](nlohmann::json& r) { r["withdrawableWei"] = nullptr; }},
      {"no amount", [](nlohmann::json& r) { r.erase("withdrawableWei"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = verifiedReply();
    c.change(reply);
    server.answerAlways({200, reply.dump()});
    ASSERT_TRUE(refresh());
    expectFreshUnavailable();
  }
}

TEST_F(Rewards, FailedCallStoresUnavailable) {
  saveIdentity();
  // The first body goes out with status 500, the second with 200 but a string where chainId must
  // be a number. Both end in the same message, so the server's own error text does not reach the
  // caller.
  for (const std::string body : {R"({"error":"rewards ledger offline"})", R"({"chainId":"10777"})"}) {
    SCOPED_TRACE(body);
    server.answerAlways({body.starts_with(R"({"error")") ? 500 : 200, body});
    auto r = refresh();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kUnavailable);
    expectFreshUnavailable();
  }
}

// Unlike a missing identity, which stores an unavailable balance and succeeds, one that cannot be
// read is an error and stores nothing.
TEST_F(Rewards, UnreadableIdentityLeavesTheBalanceAlone) {
  std::ofstream(dir.path() / kIdentityFile) << "not protected by this account";
  auto previous = std::make_shared<const RewardBalance>(RewardBalance{"verified", "s", kRewardsPayout, 10777, "7", 1, {}});
  a.withState([&](State& s) { s.RewardBalance = previous; });
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kUnlockRefused);
  // Compares the shared pointers, so even an equal copy stored in its place would fail.
  EXPECT_EQ(balance(), previous);
  EXPECT_TRUE(server.requests().empty());
}

// The control API's rewards route against the compiled-in test origin, where no coordinator listens.
TEST_F(Rewards, OutageThroughTheControlRoute) {
  auto post = [&] {
    net::HttpRequest req;
    req.method = "POST";
    req.target = req.path = "/api/rewards";
    req.headers = {{"Host", a.host()}, {"Authorization", "Bearer " + a.session()}};
    req.body = "{}";
    net::HttpResponse res;
    handler(a, req, res);
    return res;
  };
  // Without an identity no call is made, so the route reports success whatever the coordinator's
  // state.
  auto none = post();
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"ok":true})");

  saveIdentity();
  auto res = post();
  EXPECT_EQ(res.status, 400);
  // Bodies are compared whole: the error ends in a newline, the success reply does not.
  EXPECT_EQ(res.body, std::string(R"({"error":")") + kUnavailable + "\"}\n");
  expectFreshUnavailable();
}

}  // namespace
}  // namespace provider
