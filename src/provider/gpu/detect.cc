/*
 * Lists the GPUs through the runtime tool and publishes them on the status board. The runtime
 * check comes first, and a runtime supplied by the user skips the test for an installed one.
 */
#include "provider/gpu/detect.h"

#include <memory>
#include <vector>

#include "provider/gpu/devices.h"
#include "provider/status/phases.h"

namespace provider {

namespace {

constexpr auto kListingLimit = std::chrono::seconds(30);

constexpr const char* kCannotList =
    "Cannot load Vulkan. Install current GPU drivers and the Microsoft Visual C++ 2015–2022 x64 runtime, then retry.";
constexpr const char* kNoDevice = "No compatible Vulkan GPU detected. Update the driver. CPU fallback is disabled.";

}  // namespace

core::Result<void> detect(const core::Context& ctx, StatusBoard& board) {
  if (board.userRuntime().empty() && !runtimeInstalled(board.dataDir())) return core::fail("Install / verify the GPU runtime first.");
  auto bounded = core::withTimeout(ctx, kListingLimit);
  board.update(kPhaseDetectingGPUs, "Finding compatible GPUs automatically…");
  auto listing = runDeviceListing(bounded.ctx, board.runtimeDir());
  // Returns before the devices are published, so a failed listing leaves the previous ones in the
  // status.
  if (!listing) return core::fail(kCannotList);
  auto devices = std::make_shared<const std::vector<Device>>(parseDevices(*listing));
  // Read before the pointer is moved into the state. An empty list is published as well, which
  // clears earlier devices before the error is returned.
  bool none = devices->empty();
  board.withState([&](State& s) { s.Devices = std::move(devices); });
  if (none) return core::fail(kNoDevice);
  return {};
}


}  // namespace provider
