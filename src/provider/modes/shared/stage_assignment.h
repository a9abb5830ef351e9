#pragma once

// The shared mode's stage assignment: the device's capacity report on the coordinator's "shared" route,
// the assignment it answers with, waiting for one, and the supervision that runs an assigned stage while
// checking that the assignment still holds. Timings come from SharedPolicy so tests can scale them down.
// Errors: the coordinator's typed errors turned into sentences for the user (residentAPIError), a changed
// assignment (permanent), the context's error on Stop. Runs on the operation's thread.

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
#include "provider/setup/download.h"
#include "provider/coordinator/identity.h"
#include "provider/status/status.h"
#include "provider/status/status_board.h"
#include "residentclient/config.h"
#include "residentclient/profiles.h"
#include "residentclient/worker.h"

namespace provider {

inline constexpr const char* kSharedModelAlias = "tessaryn-shared-qwen3-32b";

// Where the shared mode's stage runtime comes from: the provider installation whose "shared-runtime"
// folder may hold the released runtime, and the pin that runtime (or its download) must match.
struct StageRuntimeSource {
  std::filesystem::path installation;
  Artifact pin;
};

// Where the shared mode's stage files are downloaded from and its stage link connects to.
struct StageFileSource {
  std::string origin;  // "/ai/shared/weights/<SHA256>.gguf" is asked of it
  std::string link;    // the stage link's URL
};

// The shared mode's timing; tests pass a scaled-down one. The sources left empty are the released ones:
// the runtime beside the running program under the embedded pin, stage files and the stage link at the
// pinned coordinator. Tests point them at stand-ins.
struct SharedPolicy {
  std::chrono::milliseconds allocationInterval{5000};  // between allocation requests
  std::chrono::milliseconds contactGrace{45000};       // tolerated coordinator unavailability
  std::chrono::milliseconds checkInterval{10000};      // between assignment checks
  std::chrono::milliseconds listingLimit{15000};       // one device listing
  std::chrono::milliseconds progressThrottle{250};     // between stage download progress updates
  std::chrono::milliseconds requestLimit{90000};       // one request to the stage runtime
  residentclient::WorkerTiming worker;
  std::optional<StageRuntimeSource> runtime;
  std::optional<StageFileSource> stage;
};

// The capacity report of a device: protocol, runtime, backend, device id and memory in MiB.
core::Result<nlohmann::json> residentCapacity(const std::string& deviceID, const std::string& deviceName);

struct StageAssignmentReply {
  std::string state;
  std::optional<residentclient::Assignment> assignment;
  std::optional<ProviderStats> stats;
};

// Reports the device's capacity on the "shared" route and reads the coordinator's answer.
core::Result<StageAssignmentReply> requestResidentAssignment(const core::Context& ctx, const std::string& origin,
                                                                const std::string& token, const std::string& deviceID,
                                                                const std::string& deviceName);

// Runs `stage` beside a check every `interval`; ends with the stage's outcome, the context's error, or
// the check's failure once it is permanent or the checks have failed for longer than `grace`. The stage
// has ended when this returns. An end by the grace carries SharedContactStale, whatever the last check
// tripped over: once the grace has run out a check runs under a deadline already past, so it fails in
// whichever step comes first (a device listing, say) rather than at the coordinator.
core::Result<void> superviseResident(const core::Context& ctx,
                                     const std::function<core::Result<void>(const core::Context&)>& stage,
                                     const std::function<core::Result<void>(const core::Context&)>& check,
                                     std::chrono::milliseconds interval, std::chrono::milliseconds grace);

// Marks the end of a supervised stage because the checks kept failing for the whole grace (the
// coordinator out of reach, not a refusal): a failure that passes.
struct SharedContactStale {};

// A coordinator failure as a sentence for the user; `err` stays reachable through it.
core::Error residentAPIError(const core::Error& err);

// Allocation's end after the coordinator stayed out of reach for the contact grace, told apart by identity.
const core::Error& sharedAllocationUnavailable();

// The device `preferred` as a fresh listing describes it (the listing is published in the status), if it
// still qualifies; bounded by `listingLimit`.
core::Result<Device> residentDevice(const core::Context& ctx, StatusBoard& board, const std::string& preferred,
                                    std::chrono::milliseconds listingLimit);

// After registration: asks for a stage until one is assigned, then runs it under supervision (assignment
// checks and heartbeats every `policy.checkInterval`). Returns when the stage ends, the assignment changes
// (a permanent error), the coordinator stays unreachable past `policy.contactGrace`, or on Stop.
core::Result<void> allocateStage(const core::Context& ctx, StatusBoard& board, const Identity& id, Device gpu,
                                 const SharedPolicy& policy);

}  // namespace provider
