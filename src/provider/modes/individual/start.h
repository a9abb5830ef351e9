#pragma once

// The individual mode's entry: a whole model served in the local model server, answering the coordinator's
// chat jobs. Returns when the session ends: the context's error after Stop, or the error that ended it
// (shown in the panel). Runs on the operation's thread; reports through `board`.

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "provider/status/status_board.h"

namespace provider {

// Prepares the contribution for `payout` on `device` (empty: the first that qualifies), then serves the
// largest model the GPU fits.
core::Result<void> startIndividual(const core::Context& ctx, StatusBoard& board, const std::string& payout,
                                   const std::string& device);

}  // namespace provider
