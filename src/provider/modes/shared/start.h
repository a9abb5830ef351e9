#pragma once

// The shared mode's entry: this PC holds one stage of the shared Qwen3 32B model in the native stage
// runtime and answers the coordinator's stage requests. Returns when the contribution ends: the context's
// error after Stop, or the error that ended it (shown in the panel). Runs on the operation's thread;
// reports through `board`.

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "provider/modes/shared/stage_assignment.h"
#include "provider/status/status_board.h"

namespace provider {

// Prepares the contribution for `payout` on `device` (empty: the first that qualifies), registers for the
// shared model and serves the stage assigned. `policy` scales the timings down for tests.
core::Result<void> startShared(const core::Context& ctx, StatusBoard& board, const std::string& payout,
                               const std::string& device);
core::Result<void> startShared(const core::Context& ctx, StatusBoard& board, const std::string& payout,
                               const std::string& device, const SharedPolicy& policy);

// Reads the embedded release of the shared model now. It is a fault of the build when it is missing or
// malformed, and the process stops; the entry point calls this at start-up so that such a build never
// begins serving.
void loadSharedRelease();

}  // namespace provider
