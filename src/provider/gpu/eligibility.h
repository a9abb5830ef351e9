#pragma once

// Which GPUs may contribute: a device's memory reading as the runtime's listing reports it, and the rule
// that picks the device for a contribution. Pure functions, thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "provider/status/status.h"

namespace provider {

// A device's memory reading: the first "(<total> MiB, <free> MiB free)" in its description.
struct MemoryReading {
  int64_t totalMiB = 0;
  int64_t freeMiB = 0;
  // At least 4 GiB in total and no more free than in total.
  bool valid() const;
};

// The reading in a device's description; none when it has none. Numbers too large to be real give an
// invalid reading.
std::optional<MemoryReading> readMemory(const std::string& name);

// The GPU for a contribution: the first device, in list order, that is the requested one (any, when
// `requested` is empty), has a proper id ("Vulkan" and at most three digits) and a valid reading, and,
// unless `relaxed`, at least 3 GiB free. The error is the sentence the panel shows.
core::Result<Device> contributionDevice(const std::vector<Device>& devices, const std::string& requested, bool relaxed);

}  // namespace provider
