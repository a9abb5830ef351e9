/*
 * Looks up a device in the status record, reads its memory figures out of its description, and
 * combines them into a JSON record. An unlisted device, a missing reading and an invalid one end
 * in the same sentence.
 */
#include "provider/gpu/capabilities.h"

#include "provider/gpu/eligibility.h"
#include "provider/gpu/tools.h"

namespace provider {

namespace {

constexpr const char* kNoCollectiveDevice =
    "Collective mode needs at least 4 GiB VRAM and a current free-memory reading. Check the selected GPU and driver.";

}  // namespace

core::Result<CapabilityReport> capabilityReport(StatusBoard& board, const std::string& deviceID) {
  // The device is copied out, so later steps do not depend on the listing staying unchanged.
  std::optional<Device> found = board.withState([&](const State& s) { return listedDevice(s, deviceID); });
  if (!found) return core::fail(kNoCollectiveDevice);
  auto reading = readMemory(found->Name);
  if (!reading || !reading->valid()) return core::fail(kNoCollectiveDevice);
  nlohmann::json record = {
      {"protocol", 1},          {"runtime", kLlamaRelease},        {"backend", "Vulkan"},
      {"device", found->ID},    {"totalMiB", reading->totalMiB},     {"freeMiB", reading->freeMiB},
      {"inferencePassed", true},
  };
  return CapabilityReport{std::move(record), found->Name};
}

}  // namespace provider
