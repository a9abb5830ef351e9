/*
 * Checks enroll(), which registers a provider with the coordinator, and the decoder for its reply.
 * The fixture points an App at a scripted server and holds the identity and profile to be sent. A
 * test sets the server's answer, enrolls, and then looks at the returned error or at the App's
 * state. The main rule is that the reply must echo what was sent: a worker id is taken over only
 * from a matching reply, and otherwise the earlier one stays.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/context.h"
#include "provider/app/app.h"
#include "provider/coordinator/identity.h"
#include "provider/coordinator/registration.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

using testsupport::RecordedRequest;
using testsupport::ScriptedReply;
using testsupport::ScriptedServer;

// One text serves every mismatch, so the rows below differ in the reply but not in the expected
// message.
constexpr const char* kMismatch = "Registration response did not match this provider";

class Registration : public testing::Test {
 protected:
  // The App starts with an earlier worker id, so a refused registration can be seen to leave it in
  // place; an empty field would prove less.
  Registration() {
    id.token = std::string(64, 'b');
    id.payout = "0xabcdef0123456789abcdef0123456789abcdef01";
    profile = {"tessaryn-shared-qwen3-32b", std::string(64, 'c'), "shared"};
    a.withState([](State& s) { s.ProviderID = "community-previous"; });
  }

  // A reply that echoes the request, with the payout in another case; `change` alters it.
  void answer(const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json reply = {{"workerId", "community-42"},
                            {"network", "testnet"},
                            {"chainId", 10777},
                            {"payout", "0xABCDEF0123456789ABCDEF0123456789ABCDEF01"},
                            {"model", profile.model},
                            {"execution", profile.execution},
                            {"stats", nullptr}};
    // Runs last, so a case can replace or erase any member, or even the whole object.
    change(reply);
    server.answerAlways({200, reply.dump()});
  }

  // This member hides the function of the same name, so the call needs the namespace in front;
  // without it the name would resolve to this method.
  core::Result<void> enroll() {
    return provider::enroll(core::Context::background(), a,
                           "AMD Radeon RX 7900 XTX (24560 MiB, 23000 MiB free)", id, profile);
  }

  std::string providerID() {
    return a.withState([](const State& s) { return s.ProviderID; });
  }

  // Declared before the App, whose initializer asks the server for its origin.
  ScriptedServer server;
  testsupport::TempDir dir;
  App a{dir.path(), std::string(64, 's'), "127.0.0.1:1", server.origin()};
  Identity id;
  Enrollment profile;
};

// The reply spells the payout in capitals, yet the state must hold the identity's own lowercase
// form: the comparison ignores case and the reply's spelling is not taken over. The phase is still
// Registering, as enroll() does not move it on.
TEST_F(Registration, AcceptedEchoSetsWorkerAndPayout) {
  answer([](nlohmann::json&) {});
  auto r = enroll();
  ASSERT_TRUE(r) << r.error().message();
  a.withState([&](const State& s) {
    EXPECT_EQ(s.ProviderID, "community-42");
    EXPECT_EQ(s.Payout, id.payout);
    EXPECT_EQ(s.Phase, "Registering");
    EXPECT_EQ(s.Detail, "Registering this PC automatically with Tessaryn…");
  });
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/ai/worker/register");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + id.token);
  // The raw strings use the delimiter x because the GPU text ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  std::string expected = R"x({"execution":"shared","gpu":"AMD Radeon RX 7900 XTX (24560 MiB, 23000 MiB free)",)x"
                         R"x("model":"tessaryn-shared-qwen3-32b","modelSha256":")x" +
                         std::string(64, 'c') + R"x(","payout":")x" + id.payout + R"x("})x";
  EXPECT_EQ(requests[0].body, expected) << "members in alphabetical order";
}

// A JavaScript coordinator writes a broken text of its own as an escaped lone surrogate; the reply is
// still the reply, read with U+FFFD in that place.
TEST_F(Registration, AReplyWithAnEscapedLoneSurrogateIsRead) {
  // The broken text sits in "note", a member the registration does not compare, so it must not
  // spoil the members that do count.
  server.answerAlways({200, R"({"workerId":"community-42","network":"testnet","chainId":10777,)"
                            R"("payout":"0xabcdef0123456789abcdef0123456789abcdef01","model":"tessaryn-shared-qwen3-32b",)"
                            R"("execution":"shared","note":"operator \ud83d: \ud800"})"});
  auto r = enroll();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(providerID(), "community-42");
}

// Stricter than the client's rule for a first value: here only whitespace may follow the object. A
// null is accepted and leaves the reply's fields at their defaults, so the worker id stays empty.
TEST(RegistrationReply, DecodesExactlyOneObject) {
  struct Case {
    const char* name;
    std::string json;
    bool accepted;
    std::string workerId = "";
  };
  // The NUL row needs its length because a bare literal would end at the NUL: 26 bytes of object,
  // 1 NUL and 7 of "garbage" make 34. The surrogate row expects the three UTF-8 bytes of U+FFFD.
  const Case cases[] = {
      {"an object", R"({"workerId":"community-7"})", true, "community-7"},
      {"whitespace after", "{\"workerId\":\"community-7\"} \r\n", true, "community-7"},
      {"null leaves the record", "null", true},
      {"NUL and garbage after", std::string("{\"workerId\":\"community-7\"}\0garbage", 34), false},
      {"garbage after", R"({"workerId":"community-7"}{})", false},
      {"byte order mark", "\xEF\xBB\xBF{\"workerId\":\"community-7\"}", false},
      {"a lone surrogate", R"({"workerId":"community-\udc00"})", true, "community-\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, so that a worker id from an earlier row cannot pass for this
    // one's.
    RegistrationReply reply;
    auto decoded = decodeRegistrationReply(c.json, reply);
    EXPECT_EQ(decoded.has_value(), c.accepted) << (decoded ? "" : decoded.error().message());
    if (decoded) {
      EXPECT_EQ(reply.workerId, c.workerId);
    }
  }
}

// Apart from the empty object, each row changes one member of a reply that would be accepted, so
// that member alone causes the refusal. Network and model must match in case too, unlike the
// payout. The worker id needs its hyphen: community42 is refused where community-42 passes.
TEST_F(Registration, ReplyMismatchIsRefused) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
  };
  const Case cases[] = {
      {"other chain", [](nlohmann::json& r) { r["chainId"] = 1; }},
      {"other network", [](nlohmann::json& r) { r["network"] = "mainnet"; }},
      {"network in another case", [](nlohmann::json& r) { r["network"] = "Testnet"; }},
      {"model differing in case", [](nlohmann::json& r) { r["model"] = "Tessaryn-shared-qwen3-32b"; }},
      {"other mode", [](nlohmann::json& r) { r["execution"] = "individual"; }},
      {"other payout", [](nlohmann::json& r) { r["payout"] = "0x1111111111111111111111111111111111111111"; }},
      {"worker id without the hyphen", [](nlohmann::json& r) { r["workerId"] = "community42"; }},
      {"no worker id", [](nlohmann::json& r) { r.erase("workerId"); }},
      {"empty object", [](nlohmann::json& r) { r = nlohmann::json::object(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.change);
    auto r = enroll();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kMismatch);
    // Checked after every row, as a single reply taken over by mistake would show here.
    EXPECT_EQ(providerID(), "community-previous");
  }
}

// Goes through three causes: a refusal by the coordinator, a reply that cannot be decoded, and no
// connection. Each is put after the same prefix, and the fully compared messages also say that the
// saved identity will be used again.
TEST_F(Registration, FailedCallNamesTheCause) {
  server.answerAlways({503, R"({"error":"coordinator is draining"})"});
  auto refused = enroll();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Automatic registration failed: HTTP 503: coordinator is draining. Your identity is saved; Start retries "
            "without creating another token.");

  // The chain id is a string instead of a number, so decoding fails before any comparison. Only
  // the prefix is checked, which leaves the decoder's wording free.
  server.answerAlways({200, R"({"workerId":"community-1","chainId":"10777"})"});
  auto undecodable = enroll();
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().message().starts_with("Automatic registration failed: "));

  std::string closed;
  {
    ScriptedServer gone;
    closed = gone.origin();
  }
  // The coordinator's origin is given when an App is built, so reaching the closed address takes a
  // second App.
  App elsewhere{dir.path(), std::string(64, 's'), "127.0.0.1:1", closed};
  auto unreachable = provider::enroll(core::Context::background(), elsewhere, "gpu", id, profile);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(),
            "Automatic registration failed: Connection failed. Your identity is saved; Start retries without creating "
            "another token.");
  // Concerns the fixture's App, which went through the first two failures; the unreachable case
  // ran on the other one.
  EXPECT_EQ(providerID(), "community-previous");
}

}  // namespace
}  // namespace provider
