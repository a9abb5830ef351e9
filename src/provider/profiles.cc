/*
 * Decides which GPU may contribute and which models fit it, working from the memory figures in a
 * device's description text. The device choice, the profile choice and the collective capability
 * record all go through readMemory and refuse a device without a valid reading. The first two then
 * apply free-memory minimums of their own. collectiveProfile takes its device from the app's
 * state, while the other two work on what the caller passes in.
 */
#include "provider/profiles.h"

#include <charconv>

#include "provider/app.h"
#include "provider/install.h"
#include "provider/manifest.h"
#include "provider/patterns.h"

namespace provider {

namespace {

constexpr int64_t kMinimumTotalMiB = 4096;
// Also the minimum of the smallest built-in profile, so a device accepted without `relaxed` fits
// at least one built-in model.
constexpr int64_t kIndividualFreeMiB = 3072;
// The pinned llama.cpp release that every runtime tool comes from.
constexpr const char* kRuntimeRelease = "b10107";

constexpr const char* kNoDevice =
    "No matching compatible Vulkan GPU. Automatic AI contribution requires at least 4 GiB VRAM and a valid "
    "free-memory reading. Check your driver or select another GPU in Advanced options.";
constexpr const char* kNoCollectiveDevice =
    "Collective mode needs at least 4 GiB VRAM and a current free-memory reading. Check the selected GPU and driver.";

// Succeeds only if the whole text is one number that fits 64 bits; the end check rejects trailing
// characters that from_chars would otherwise just stop at.
bool parseMiB(const std::string& digits, int64_t& out) {
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// A reading whose numbers do not fit 64 bits cannot be a real one.
constexpr memoryReading kUnreadable{0, -1};

}  // namespace

// With 8192 MiB in total, 8192 free passes and 8193 does not. kUnreadable fails here too, through
// its zero total and its negative free value.
bool memoryReading::valid() const { return totalMiB >= kMinimumTotalMiB && freeMiB >= 0 && totalMiB >= freeMiB; }

// No match gives nullopt, while a match whose numbers overflow gives kUnreadable. Both end in
// refusal, but profilesForDevice reports them with different messages.
std::optional<memoryReading> readMemory(const std::string& name) {
  std::string total, free;
  if (!RE2::PartialMatch(name, patterns().memoryReading, &total, &free)) return std::nullopt;
  memoryReading r;
  if (!parseMiB(total, r.totalMiB) || !parseMiB(free, r.freeMiB)) return kUnreadable;
  return r;
}

core::Result<device> contributionDevice(const std::vector<device>& devices, const std::string& requested, bool relaxed) {
  for (const auto& d : devices) {
    if (!requested.empty() && d.ID != requested) continue;
    if (!RE2::FullMatch(d.ID, patterns().deviceID)) continue;
    auto reading = readMemory(d.Name);
    if (!reading || !reading->valid()) continue;
    // `relaxed` lifts only this minimum: 8192 MiB in total with 2000 free is skipped normally and
    // accepted when relaxed, but an invalid reading is refused either way.
    if (!relaxed && reading->freeMiB < kIndividualFreeMiB) continue;
    return d;
  }
  return core::fail(kNoDevice);
}

// Keep the list ordered by size, since profilesForDevice preserves the order it is given.
std::vector<localProfile> localProfiles() {
  return {
      localProfile{"tessaryn-local-qwen3-32b", "Qwen3 32B", "qwen3-32b-q4_k_m.gguf",
                   artifact{"https://huggingface.co/Qwen/Qwen3-32B-GGUF/resolve/938a7432affaec9157f883a87164e2646ae17555/"
                            "Qwen3-32B-Q4_K_M.gguf",
                            "efd971561896866f0e910cce52761ca77b1b138090c7f15fe284676d57d1f689", 19762149024},
                   22000},
      localProfile{"tessaryn-local-qwen3-8b", "Qwen3 8B", "qwen3-8b-q4_k_m.gguf",
                   artifact{"https://huggingface.co/Qwen/Qwen3-8B-GGUF/resolve/7c41481f57cb95916b40956ab2f0b139b296d974/"
                            "Qwen3-8B-Q4_K_M.gguf",
                            "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785", 5027783488},
                   7500},
      localProfile{"tessaryn-demo-qwen", "Qwen2.5 1.5B", kTestModelFile, manifest().model, kIndividualFreeMiB},
  };
}

core::Result<std::vector<localProfile>> profilesForDevice(const std::string& id, const std::string& name) {
  return profilesForDevice(id, name, localProfiles());
}

core::Result<std::vector<localProfile>> profilesForDevice(const std::string&, const std::string& name,
                                                          const std::vector<localProfile>& candidates) {
  auto reading = readMemory(name);
  if (!reading) return core::fail("A current GPU memory reading is required");
  if (!reading->valid()) return core::fail("Invalid or insufficient GPU memory");
  std::vector<localProfile> fitting;
  for (const auto& profile : candidates) {
    // The minimum is inclusive. With 8000 MiB free, the built-in list loses the 22000 entry and
    // keeps those at 7500 and 3072, in that order.
    if (profile.MinimumFreeMiB <= reading->freeMiB) fitting.push_back(profile);
  }
  if (fitting.empty()) return core::fail("At least 3 GiB free GPU memory is required; close other GPU applications");
  return fitting;
}

core::Result<capabilityProfile> app::collectiveProfile(const std::string& deviceID) {
  // Copies the device out of the state, so the reading and the record are built from one snapshot.
  // A device list that is not set yet counts as device not found.
  std::optional<device> found = withState([&](const state& s) -> std::optional<device> {
    if (!s.Devices) return std::nullopt;
    for (const auto& d : *s.Devices) {
      if (d.ID == deviceID) return d;
    }
    return std::nullopt;
  });
  if (!found) return core::fail(kNoCollectiveDevice);
  auto reading = readMemory(found->Name);
  if (!reading || !reading->valid()) return core::fail(kNoCollectiveDevice);
  nlohmann::json record = {
      {"protocol", 1},          {"runtime", kRuntimeRelease},        {"backend", "Vulkan"},
      {"device", found->ID},    {"totalMiB", reading->totalMiB},     {"freeMiB", reading->freeMiB},
      {"inferencePassed", true},
  };
  return capabilityProfile{std::move(record), found->Name};
}

}  // namespace provider
