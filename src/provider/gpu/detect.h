#pragma once

// GPU detection: runs the runtime's device listing (bounded to 30 s) and publishes the devices it found in
// the status record, showing the "Detecting GPUs" phase. Errors (sentences for the user): the runtime is
// not installed, the listing cannot run or fails, or it lists no device; the context's error on Stop.
// Runs on the operation's thread.

#include "core/context.h"
#include "core/error.h"
#include "provider/status/status_board.h"

namespace provider {

core::Result<void> detect(const core::Context& ctx, StatusBoard& board);

}  // namespace provider
