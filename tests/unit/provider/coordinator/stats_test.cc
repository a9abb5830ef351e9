/*
 * Follows provider statistics from the coordinator's reply through decodeProviderStats and back
 * out through writeProviderStats. Some members are kept as raw text and written as they came,
 * while others are decoded and encoded anew. The tests also fix which broken texts are tolerated
 * and which wrong types are refused.
 */
#include "provider/coordinator/stats.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "provider/status/status.h"

namespace provider {
namespace {

TEST(ProviderStatsTest, RawMembersPassThroughByteForByteOthersAreReencoded) {
  const std::string reply =
      R"({"contribution": {"share" : 0.50, "x":[1,2]}, "collective":null, "workerId":"community-7", "unknown":{"a":1},)"
      R"( "chainId":10777, "averageTokensPerSecond": 12.50, "updatedAt": 1700000000000})";
  auto stats = decodeProviderStats(reply);
  ASSERT_TRUE(stats) << stats.error().message();
  // The space after the member's colon is dropped, but the spacing inside the value and the digits
  // of 0.50 stay.
  EXPECT_EQ(*stats->contribution, R"({"share" : 0.50, "x":[1,2]})");
  // A raw null is kept as the text "null", which differs from a member that was absent, like
  // rewardActions.
  EXPECT_EQ(*stats->collective, "null");
  EXPECT_FALSE(stats->rewardActions);
  core::JsonWriter w;
  writeProviderStats(w, *stats);
  const std::string out = w.str();
  EXPECT_NE(out.find(R"("contribution":{"share" : 0.50, "x":[1,2]})"), std::string::npos) << out;
  // An absent rewardActions is still written, as null.
  EXPECT_NE(out.find(R"("rewardActions":null)"), std::string::npos);
  // A decoded number loses its spelling: 12.50 comes out as 12.5.
  EXPECT_NE(out.find(R"("averageTokensPerSecond":12.5)"), std::string::npos);
  EXPECT_EQ(out.find("unknown"), std::string::npos);
}

// Escaped lone surrogates (a JavaScript coordinator's broken texts) are read, not refused: a decoded
// text gets U+FFFD, a raw member passes through as written.
TEST(ProviderStatsTest, EscapedLoneSurrogatesAreRead) {
  auto stats = decodeProviderStats(R"({"model":"qwen \ud800","contribution":{"note":"\udfff"}})");
  ASSERT_TRUE(stats) << stats.error().message();
  // These three bytes are U+FFFD in UTF-8, standing in for the lone surrogate.
  EXPECT_EQ(stats->model, "qwen \xEF\xBF\xBD");
  EXPECT_EQ(*stats->contribution, R"({"note":"\udfff"})");
}

TEST(ProviderStatsTest, MembersOfTheWrongTypeAreRefused) {
  for (const char* bad : {R"({"chainId":"10777"})", R"({"completed":1.5})", R"({"paidEnabled":1})",
                          R"({"workerId":7})", R"([])"}) {
    EXPECT_FALSE(decodeProviderStats(bad)) << bad;
  }
  auto absentContribution = decodeProviderStats(R"({"averageTokensPerSecond":null})");
  ASSERT_TRUE(absentContribution);
  core::JsonWriter w;
  writeProviderStats(w, *absentContribution);
  // Unlike rewardActions, an absent contribution is left out of the output altogether.
  EXPECT_EQ(w.str().find("contribution"), std::string::npos);
  EXPECT_NE(w.str().find(R"("averageTokensPerSecond":null)"), std::string::npos);
}

}  // namespace
}  // namespace provider
