// The runtime's "--list-devices" output, and the choice of a contribution device from it (the memory
// reading in each description included).
#include "provider/gpu/devices.h"
#include "provider/gpu/eligibility.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto devices = provider::parseDevices(fuzzsupport::text(data, size));
  for (const auto& d : devices) {
    if (auto reading = provider::readMemory(d.Name)) (void)reading->valid();
  }
  (void)provider::contributionDevice(devices, "", false);
  (void)provider::contributionDevice(devices, "Vulkan1", true);
  return 0;
}
