#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "provider/download.h"
#include "provider/state.h"

namespace provider {

// One whole model the local model server can serve.
struct localProfile {
  std::string Alias;  // the model's name on the network
  std::string Name;   // display name in status texts
  std::string File;   // file name in the data directory
  artifact Artifact;
  int64_t MinimumFreeMiB = 0;  // free GPU memory a device must report for this profile to be tried
};

// A device's memory reading: the first "(<total> MiB, <free> MiB free)" in its description.
struct memoryReading {
  int64_t totalMiB = 0;
  int64_t freeMiB = 0;
  // At least 4 GiB in total and no more free than in total.
  bool valid() const;
};
std::optional<memoryReading> readMemory(const std::string& name);

// The GPU for a contribution: the first device, in list order, that is the requested one (any, when
// `requested` is empty), has a proper id ("Vulkan" and at most three digits) and a valid reading, and,
// unless `relaxed`, at least 3 GiB free.
core::Result<device> contributionDevice(const std::vector<device>& devices, const std::string& requested, bool relaxed);

// The models of the individual mode, largest first. The smallest is the test model of the embedded
// install manifest, so installation and the profile share its file.
std::vector<localProfile> localProfiles();

// The profiles, largest first, whose free-memory minimum the device's reading meets; `candidates` are
// the profiles to choose from (the built-in ones unless a test or a local network pins its own).
core::Result<std::vector<localProfile>> profilesForDevice(const std::string& id, const std::string& name);
core::Result<std::vector<localProfile>> profilesForDevice(const std::string& id, const std::string& name,
                                                          const std::vector<localProfile>& candidates);

// The device part of a capability report, and the device's whole description line.
struct capabilityProfile {
  nlohmann::json record;  // members in alphabetical order, as every assembled request body
  std::string name;
};

}  // namespace provider
