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
  s.WeightCache = std::make_shared<WeightCacheStatus>();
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

}  // namespace
}  // namespace provider
