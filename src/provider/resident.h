#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "provider/download.h"
#include "provider/state.h"
#include "residentclient/config.h"
#include "residentclient/profiles.h"
#include "residentclient/worker.h"

namespace provider {

inline constexpr const char* kSharedModelAlias = "tessaryn-shared-qwen3-32b";

// Where the shared mode's stage runtime comes from: the provider installation whose "shared-runtime"
// folder may hold the released runtime, and the pin that runtime (or its download) must match.
struct residentRuntimeSource {
  std::filesystem::path installation;
  artifact pin;
};

// Where the shared mode's stage files are downloaded from and its stage link connects to.
struct residentStageSource {
  std::string origin;  // "/ai/shared/weights/<SHA256>.gguf" is asked of it
  std::string link;    // the stage link's URL
};

// The shared mode's timing; tests pass a scaled-down one. The sources left empty are the released ones:
// the runtime beside the running program under the embedded pin, stage files and the stage link at the
// pinned coordinator. Tests point them at stand-ins.
struct residentPolicy {
  std::chrono::milliseconds allocationInterval{5000};  // between allocation requests
  std::chrono::milliseconds contactGrace{45000};       // tolerated coordinator unavailability
  std::chrono::milliseconds checkInterval{10000};      // between assignment checks
  std::chrono::milliseconds listingLimit{15000};       // one device listing
  std::chrono::milliseconds progressThrottle{250};     // between stage download progress updates
  std::chrono::milliseconds requestLimit{90000};       // one request to the stage runtime
  residentclient::WorkerTiming worker;
  std::optional<residentRuntimeSource> runtime;
  std::optional<residentStageSource> stage;
};

// The capacity report of a device: protocol, runtime, backend, device id and memory in MiB.
core::Result<nlohmann::json> residentCapacity(const std::string& deviceID, const std::string& deviceName);

struct residentAssignmentReply {
  std::string state;
  std::optional<residentclient::Assignment> assignment;
  std::optional<providerStats> stats;
};

// Reports the device's capacity on the "shared" route and reads the coordinator's answer.
core::Result<residentAssignmentReply> requestResidentAssignment(const core::Context& ctx, const std::string& origin,
                                                                const std::string& token, const std::string& deviceID,
                                                                const std::string& deviceName);

// Runs `stage` beside a check every `interval`; ends with the stage's outcome, the context's error, or
// the check's failure once it is permanent or the checks have failed for longer than `grace`. The stage
// has ended when this returns.
core::Result<void> superviseResident(const core::Context& ctx,
                                     const std::function<core::Result<void>(const core::Context&)>& stage,
                                     const std::function<core::Result<void>(const core::Context&)>& check,
                                     std::chrono::milliseconds interval, std::chrono::milliseconds grace);

// A coordinator failure as a sentence for the user.
core::Error residentAPIError(const core::Error& err);

// The pinned stage runtime of the embedded resident manifest.
artifact residentRuntimeArtifact();

// The stage runtime's environment: only the entries a GPU runtime needs, then the device selection and
// thread settings.
core::Result<std::vector<std::string>> residentEnvironment(const std::vector<std::string>& environment,
                                                           const std::string& deviceID);

// The stage worker's configuration for an assignment.
core::Result<residentclient::Config> residentConfig(const struct identity& id, const std::string& workerID,
                                                    const std::filesystem::path& runtime,
                                                    const std::filesystem::path& stage,
                                                    const residentclient::Assignment& assignment);

// The reason shown for a stage worker's failure.
std::string residentFailureReason(const core::Error& err);

// The stage runtime changed after it was verified.
const core::Error& sharedRuntimeIntegrityMismatch();

}  // namespace provider
