/*
 * Checks which local models fit a GPU, which GPU is picked for contribution, and what is reported
 * about the chosen one. All three decisions rest on the memory reading embedded in a device's
 * name, which the tests build as text or write out. Model fitting looks at free memory, device
 * choice depends on the mode, and the report looks the device up in the App's state by id. No real
 * GPU is needed, since the devices are plain values.
 */
#include "provider/gpu/eligibility.h"
#include "provider/modes/individual/models.h"
#include "provider/gpu/capabilities.h"

#include <gtest/gtest.h>

#include "provider/app/app.h"
#include "provider/setup/manifest.h"

namespace provider {
namespace {

// Writes the reading in the form the code under test parses. Nothing stops free from exceeding
// total, which the cases use to make impossible readings.
std::string reading(int64_t total, int64_t free) {
  return "GPU (" + std::to_string(total) + " MiB, " + std::to_string(free) + " MiB free)";
}

std::vector<std::string> aliases(const std::vector<LocalModel>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.Alias);
  return out;
}

// Ordered from largest to smallest, as the expected lists below are.
const std::string k32 = "tessaryn-local-qwen3-32b", k8 = "tessaryn-local-qwen3-8b", k15 = "tessaryn-demo-qwen";

TEST(ProfilesTest, TableIsLargestFirstAndTheSmallestIsTheInstalledTestModel) {
  auto profiles = localModels();
  ASSERT_EQ(aliases(profiles), (std::vector<std::string>{k32, k8, k15}));
  EXPECT_EQ(profiles[0].Pin.size, 19762149024);
  EXPECT_EQ(profiles[1].Pin.size, 5027783488);
  EXPECT_EQ(profiles[2].File, "qwen2.5-1.5b-q4_k_m.gguf");
  // The smallest profile must name the same download and hash as the setup manifest; if only one
  // of them is changed, this fails.
  EXPECT_EQ(profiles[2].Pin.url, manifest().model.url);
  EXPECT_EQ(profiles[2].Pin.sha256, manifest().model.sha256);
  for (const auto& p : profiles) EXPECT_TRUE(p.Pin.url.starts_with("http")) << p.Alias;
}

struct FitCase {
  int64_t total, free;
  std::vector<std::string> profiles;
  // Empty when models are expected to fit; otherwise the exact refusal, and profiles is not looked
  // at.
  std::string error;
};

TEST(ProfilesTest, ProfilesForDeviceFollowFreeMemory) {
  // Free memory decides: a 24576 MiB card takes the largest model with 22000 free but not with
  // 21999. The smallest needs 3072, and with 3071 nothing fits. A total under 4096, or more free
  // than total, is refused as invalid whatever else the reading says.
  const std::vector<FitCase> cases = {
      {8192, 8000, {k8, k15}, ""},
      {24576, 23000, {k32, k8, k15}, ""},
      {24576, 21999, {k8, k15}, ""},
      {24576, 22000, {k32, k8, k15}, ""},
      {8192, 7499, {k15}, ""},
      {8192, 3072, {k15}, ""},
      {8192, 3071, {}, "At least 3 GiB free GPU memory is required; close other GPU applications"},
      {4095, 4000, {}, "Invalid or insufficient GPU memory"},
      {4096, 4097, {}, "Invalid or insufficient GPU memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(reading(c.total, c.free));
    auto fit = modelsForDevice("Vulkan0", reading(c.total, c.free));
    if (c.error.empty()) {
      ASSERT_TRUE(fit.has_value()) << fit.error().message();
      EXPECT_EQ(aliases(*fit), c.profiles);
    } else {
      ASSERT_FALSE(fit.has_value());
      EXPECT_EQ(fit.error().message(), c.error);
    }
  }
  auto none = modelsForDevice("Vulkan0", "GPU without a reading");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "A current GPU memory reading is required");
  // Digits that match the pattern but overflow the integer count as an invalid reading, not as a
  // missing one.
  auto huge = modelsForDevice("Vulkan0", "GPU (99999999999999999999 MiB, 8000 MiB free)");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "Invalid or insufficient GPU memory");
}

struct DeviceCase {
  std::string label;
  std::vector<Device> devices;
  std::string requested;
  // Relaxed drops the minimum of 3072 MiB free, so even 0 free passes. The 4096 MiB total, a
  // consistent reading and a well-formed id are still required.
  bool relaxed;
  std::string chosen;  // empty: refused
};

TEST(ProfilesTest, ContributionDeviceAppliesTheModeRules) {
  // Each fixture sits on or just beside a limit: 4095 total, 3071 and 3072 free, and 8193 free out
  // of 8192.
  const Device small{"Vulkan0", reading(4095, 4000)}, large{"Vulkan1", reading(8192, 8000)};
  const Device tightFree{"Vulkan0", reading(8192, 3071)}, exactFree{"Vulkan0", reading(8192, 3072)};
  const Device noFree{"Vulkan0", reading(4096, 0)}, overFree{"Vulkan0", reading(8192, 8193)};
  // An explicit request is binding: if that device does not qualify, the result is a refusal and
  // not another GPU. With no request, the first qualifying device in list order wins, so Vulkan3
  // is taken before Vulkan1. An id of four digits is refused with or without a request.
  const std::vector<DeviceCase> cases = {
      {"automatic skips a small device", {small, large}, "", false, "Vulkan1"},
      {"a requested small device is not replaced", {small, large}, "Vulkan0", false, ""},
      {"requested and present", {small, large}, "Vulkan1", false, "Vulkan1"},
      {"requested and absent", {large}, "Vulkan7", true, ""},
      {"3071 free, individual", {tightFree}, "", false, ""},
      {"3071 free, relaxed", {tightFree}, "", true, "Vulkan0"},
      {"3072 free, individual", {exactFree}, "", false, "Vulkan0"},
      {"4096 total, 0 free, relaxed", {noFree}, "", true, "Vulkan0"},
      {"4096 total, 0 free, individual", {noFree}, "", false, ""},
      {"4095 total, relaxed", {small}, "", true, ""},
      {"free above total", {overFree}, "", true, ""},
      {"four-digit id", {{"Vulkan1000", reading(24576, 23000)}}, "", true, ""},
      {"four-digit id requested", {{"Vulkan1000", reading(24576, 23000)}}, "Vulkan1000", true, ""},
      {"no reading", {{"Vulkan0", "Some GPU"}}, "", true, ""},
      {"first qualifying in list order", {{"Vulkan3", reading(8192, 8000)}, large}, "", false, "Vulkan3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto chosen = contributionDevice(c.devices, c.requested, c.relaxed);
    if (c.chosen.empty()) {
      ASSERT_FALSE(chosen.has_value());
      // The refusals share one message, so the text does not tell which rule failed.
      EXPECT_EQ(chosen.error().message(),
                "No matching compatible Vulkan GPU. Automatic AI contribution requires at least 4 GiB VRAM and a valid "
                "free-memory reading. Check your driver or select another GPU in Advanced options.");
    } else {
      ASSERT_TRUE(chosen.has_value());
      EXPECT_EQ(chosen->ID, c.chosen);
    }
  }
}

}  // namespace
}  // namespace provider

namespace provider {
namespace {

TEST(ProfilesTest, CollectiveProfileReportsTheListedReading) {
  App a("/nonexistent-data-dir", "session", "127.0.0.1:0");
  const std::string name = "Simulated GPU (4096 MiB, 0 MiB free)";
  // Puts the list straight into the state, so the report can be tested without running device
  // discovery.
  a.withState([&](State& s) {
    s.Devices = std::make_shared<const std::vector<Device>>(std::vector<Device>{
        {"Vulkan0", "Small GPU (4095 MiB, 4000 MiB free)"}, {"Vulkan1", name}, {"Vulkan2", "No reading"}});
  });
  auto profile = capabilityReport(a, "Vulkan1");
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  // Comparing the dumped text also fixes the member order and number types. Zero free memory is
  // reported as it stands, since only the 4096 total has to meet a minimum here.
  EXPECT_EQ(profile->record.dump(),
            R"({"backend":"Vulkan","device":"Vulkan1","freeMiB":0,"inferencePassed":true,"protocol":1,)"
            R"("runtime":"b10107","totalMiB":4096})");
  EXPECT_EQ(profile->name, name);
  // In turn: a total one MiB too small, a name without a reading, and an id that is not in the
  // list.
  for (const char* refused : {"Vulkan0", "Vulkan2", "Vulkan9"}) {
    auto r = capabilityReport(a, refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error().message(),
              "Collective mode needs at least 4 GiB VRAM and a current free-memory reading. Check the selected GPU and "
              "driver.");
  }
}

}  // namespace
}  // namespace provider
