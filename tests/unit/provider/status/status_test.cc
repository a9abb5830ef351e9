#include "provider/coordinator/stats.h"
#include "provider/status/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace provider {
namespace {

std::string encode(const State& s) {
  core::JsonWriter w;
  writeState(w, s);
  return w.take();
}

std::vector<std::string> memberNames(const std::string& json) {
  std::vector<std::string> names;
  auto parsed = nlohmann::ordered_json::parse(json);
  for (auto& [k, v] : parsed.items()) names.push_back(k);
  return names;
}

TEST(StateTest, FreshRecordHasNullStatsNullDevicesAndOmitsAbsentRecords) {
  std::string json = encode(State{});
  EXPECT_EQ(memberNames(json),
            (std::vector<std::string>{"stats", "lastTokensPerSecond", "lastInferenceMs", "gpuStatus", "model",
                                      "execution", "providerId", "payout", "phase", "detail", "installed", "devices",
                                      "completed", "failed", "busy"}));
  auto v = nlohmann::json::parse(json);
  EXPECT_TRUE(v["stats"].is_null());
  EXPECT_TRUE(v["devices"].is_null());
}

TEST(StateTest, PresentRecordsComeFirstInDeclaredOrder) {
  State s;
  s.Resident = std::make_shared<StageStatus>(StageStatus{1, 32, 64, "assigned", 10, 100});
  s.RewardBalance = std::make_shared<RewardBalance>();
  s.WeightCache = std::make_shared<weightcache::Stats>();
  s.Devices = std::make_shared<std::vector<Device>>(std::vector<Device>{{"Vulkan0", "GPU (8192 MiB, 8000 MiB free)"}});
  auto names = memberNames(encode(s));
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"resident", "rewardBalance", "weightCache", "stats"}));
  auto v = nlohmann::json::parse(encode(s));
  EXPECT_EQ(v["resident"]["end"], 64);
  EXPECT_EQ(v["devices"][0]["id"], "Vulkan0");
  EXPECT_TRUE(v["rewardBalance"]["withdrawableWei"].is_null());
}

TEST(ProviderStatsTest, RawMembersPassThroughByteForByteOthersAreReencoded) {
  const std::string reply =
      R"({"contribution": {"share" : 0.50, "x":[1,2]}, "collective":null, "workerId":"community-7", "unknown":{"a":1},)"
      R"( "chainId":10777, "averageTokensPerSecond": 12.50, "updatedAt": 1700000000000})";
  auto stats = decodeProviderStats(reply);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(*stats->contribution, R"({"share" : 0.50, "x":[1,2]})");
  EXPECT_EQ(*stats->collective, "null");
  EXPECT_FALSE(stats->rewardActions);
  core::JsonWriter w;
  writeProviderStats(w, *stats);
  const std::string out = w.str();
  EXPECT_NE(out.find(R"("contribution":{"share" : 0.50, "x":[1,2]})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("rewardActions":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("averageTokensPerSecond":12.5)"), std::string::npos);
  EXPECT_EQ(out.find("unknown"), std::string::npos);
}

// Escaped lone surrogates (a JavaScript coordinator's broken texts) are read, not refused: a decoded
// text gets U+FFFD, a raw member passes through as written.
TEST(ProviderStatsTest, EscapedLoneSurrogatesAreRead) {
  auto stats = decodeProviderStats(R"({"model":"qwen \ud800","contribution":{"note":"\udfff"}})");
  ASSERT_TRUE(stats) << stats.error().message();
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
  EXPECT_EQ(w.str().find("contribution"), std::string::npos);
  EXPECT_NE(w.str().find(R"("averageTokensPerSecond":null)"), std::string::npos);
}

}  // namespace
}  // namespace provider
