#pragma once

// Launching an assigned stage: the stage runtime (the released one beside the provider, or a verified
// download), the stage's weights (a verified, resumable download), the stage worker's configuration and
// environment, and the worker itself with its events shown as phases. Errors: sentences for the user,
// residentclient's typed errors, the context's error on Stop. Runs on the operation's thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "provider/coordinator/identity.h"
#include "provider/modes/shared/stage_assignment.h"
#include "provider/setup/download.h"
#include "provider/status/status_board.h"
#include "residentclient/config.h"

namespace provider {

// The pinned stage runtime of the embedded resident manifest.
Artifact residentRuntimeArtifact();

// The stage runtime's environment: only the entries a GPU runtime needs, then the device selection and
// thread settings.
core::Result<std::vector<std::string>> residentEnvironment(const std::vector<std::string>& environment,
                                                           const std::string& deviceID);

// The stage worker's configuration for an assignment.
core::Result<residentclient::Config> residentConfig(const struct Identity& id, const std::string& workerID,
                                                    const std::filesystem::path& runtime,
                                                    const std::filesystem::path& stage,
                                                    const residentclient::Assignment& assignment);

// The reason shown for a stage worker's failure.
std::string residentFailureReason(const core::Error& err);

// The stage runtime changed after it was verified.
const core::Error& sharedRuntimeIntegrityMismatch();

// The stage runtime to run: the released one installed beside the provider, else a verified download into
// the data directory. The second form looks in `installation` under the pin `pin`.
core::Result<std::filesystem::path> residentRuntime(const core::Context& ctx, StatusBoard& board);
core::Result<std::filesystem::path> residentRuntime(const core::Context& ctx, StatusBoard& board,
                                                    const std::filesystem::path& installation, const Artifact& pin);

// Shows a stage worker's event as the phase and detail the panel shows.
void residentNotification(StatusBoard& board, const std::string& workerID, int64_t stage, const std::string& event,
                          const std::string& detail);

// Downloads and verifies the stage, then runs the stage worker until it ends.
core::Result<void> runResidentStage(const core::Context& ctx, StatusBoard& board, const Identity& id,
                                    const std::string& deviceID, const std::string& deviceName,
                                    const residentclient::Assignment& assignment,
                                    const residentclient::StageProfile& profile, const SharedPolicy& policy);

}  // namespace provider
