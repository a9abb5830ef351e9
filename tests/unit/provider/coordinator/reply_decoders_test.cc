// The coordinator's reply decoders share one member walk; these pin what each of them makes of a bad or
// unusual reply, since the texts reach the user inside "Automatic registration failed: …" and the logs.

#include <gtest/gtest.h>

#include <string>

#include "provider/coordinator/registration.h"
#include "provider/coordinator/rewards.h"
#include "provider/coordinator/stats.h"
#include "provider/status/status.h"

namespace provider {
namespace {

// One refused reply: what labels the row in a failure, and error is the whole message expected,
// prefix included.
struct BadReply {
  const char* what;
  const char* reply;
  const char* error;
};

// An error inside actions names the array and then the action's member, but not which action it
// was: the bad label sits in the second one, and the message gives no position.
TEST(ReplyDecodersTest, RewardsErrorsNameTheMember) {
  const BadReply cases[] = {
      {"an integer as text", R"({"chainId":"10777"})", "rewards reply member chainId: expected an integer"},
      {"an optional text as a number", R"({"withdrawableWei":1})", "rewards reply member withdrawableWei: expected a string"},
      {"actions not an array", R"({"actions":{}})", "rewards reply member actions: expected an array"},
      {"an action not an object", R"({"actions":[7]})", "rewards reply member actions: expected an object"},
      {"an action's member", R"({"actions":[{"to":"0x1"},{"label":5}]})", "rewards reply member actions: label: expected a string"},
      {"not an object", R"([1])", "rewards reply is not a JSON object"},
      // A decoded object is walked in its key order, so of two bad members the first by name is reported.
      {"two bad members", R"({"status":1,"chainId":"x"})", "rewards reply member chainId: expected an integer"},
  };
  for (const auto& c : cases) {
    // A fresh balance for each row, so nothing read before one row's error reaches the next.
    RewardBalance balance;
    auto decoded = decodeRewardBalance(c.reply, balance);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().message(), c.error) << c.what;
  }
}

TEST(ReplyDecodersTest, RewardsKeepWhatNullOrARepeatedMemberLeaves) {
  RewardBalance balance;
  // Values set beforehand show what a reply leaves alone. The reply "null" changes nothing and
  // still succeeds.
  balance.status = "before";
  balance.withdrawableWei = "5";
  ASSERT_TRUE(decodeRewardBalance("null", balance));
  // A null status keeps "before", while a null withdrawableWei, being optional, is cleared. The
  // first scope is a number, yet decoding succeeds: the parsed object holds just the later copy,
  // so the earlier one never meets the type check.
  ASSERT_TRUE(decodeRewardBalance(R"({"status":null,"scope":1,"scope":"payout","withdrawableWei":null,)"
                                  R"("actions":[{"label":"Withdraw","value":null,"other":1}]})",
                                  balance));
  EXPECT_EQ(balance.status, "before");
  EXPECT_EQ(balance.scope, "payout") << "of a repeated member the later one is kept";
  EXPECT_FALSE(balance.withdrawableWei);
  ASSERT_EQ(balance.actions.size(), 1u);
  EXPECT_EQ(balance.actions[0].label, "Withdraw");
}

// The message depends on how the number is wrong: 1.5 is not an integer at all, while
// 9223372036854775808 is one but exceeds the signed 64-bit maximum by one.
TEST(ReplyDecodersTest, RegistrationErrorsNameTheMember) {
  const BadReply cases[] = {
      {"a fraction", R"({"chainId":1.5})", "registration reply member chainId: expected an integer"},
      {"past 64 bits", R"({"chainId":9223372036854775808})", "registration reply member chainId: integer out of range"},
      {"a text as a number", R"({"workerId":42})", "registration reply member workerId: expected a string"},
      {"not an object", R"("x")", "registration reply is not a JSON object"},
  };
  for (const auto& c : cases) {
    RegistrationReply reply;
    auto decoded = decodeRegistrationReply(c.reply, reply);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().message(), c.error) << c.what;
  }
}

// Statistics are walked in the text, not in a parsed object, and that shows in two ways. A bad
// first copy of workerId fails although a good one follows, and of two bad members the first
// written is reported, where the rewards decoder would name chainId first.
TEST(ReplyDecodersTest, StatisticsReadEveryCopyOfAMemberInOrder) {
  const BadReply cases[] = {
      {"an integer as text", R"({"chainId":"1"})", "statistics member chainId: expected an integer"},
      {"a bad copy before a good one", R"({"workerId":1,"workerId":"w"})", "statistics member workerId: expected a string"},
      {"in input order", R"({"workerId":1,"chainId":"x"})", "statistics member workerId: expected a string"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeProviderStats(c.reply);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().message(), c.error) << c.what;
  }
  // A declared number too large for a double fails under its member's name. Just the start of the
  // message is compared, as the rest comes from reading the number.
  auto beyondDouble = decodeProviderStats(R"({"completed":1e400})");
  ASSERT_FALSE(beyondDouble);
  EXPECT_TRUE(beyondDouble.error().message().starts_with("statistics member completed: ")) << beyondDouble.error().message();

  // The same number under an unknown name does no harm, and of two good copies of workerId the
  // later one stays.
  auto later = decodeProviderStats(R"({"workerId":"a","unknown":1e400,"workerId":"b"})");
  ASSERT_TRUE(later) << "an undeclared member is never decoded: " << later.error().message();
  EXPECT_EQ(later->workerId, "b");
}

}  // namespace
}  // namespace provider
