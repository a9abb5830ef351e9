#pragma once

// Checking the pinned stage file and runtime before the native runtime loads them.
//
// Contract: the errors are the package's sentinels (errors.h) named below, or the context's error.
// Thread-safety: no state; calls are independent.

#include <functional>

#include "core/context.h"
#include "core/error.h"
#include "residentclient/config.h"

namespace residentclient {

// Proves that the stage file is exactly the pinned one before anything loads it: a regular file (not a
// link) of the pinned size whose SHA-256 over the whole content is the pinned digest, and that stayed the
// same file, with the same size and modification time, while it was hashed. Then checks that the runtime
// executable exists as a regular file. `afterEachRead` runs after each 1 MiB read; tests change the file
// there.
core::Result<void> verifyModel(const core::Context& ctx, const Config& config,
                               const std::function<void()>& afterEachRead = {});

}  // namespace residentclient
