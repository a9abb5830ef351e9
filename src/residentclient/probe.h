#pragma once

// Checking a freshly started runtime against its configuration before the coordinator sees it.
// Errors: nativeStageMismatch() for a description that does not match, startupProbeFailed() for a wrong
// step, else the runtime's error (a request cut by the context's end included). Thread-safety: free
// functions; the process serialises its own requests.

#include "core/context.h"
#include "core/error.h"
#include "residentclient/config.h"
#include "residentclient/header.h"
#include "residentclient/native.h"

namespace residentclient {

// Whether the runtime's own description (its reply to "info") is well formed and matches the
// configuration: layer range, slots, context, the pinned model and runtime version when a whole-model
// digest is configured, and full GPU execution when layers are offloaded.
bool validInfo(const Header& info, const Config& config);

// Proves a freshly launched stage with one real step: checks its description, opens the session
// "startup_probe", runs one forward step from position 0 (the first token of "Hello." on a first stage,
// one hidden-state row elsewhere), checks the result and closes the session. Returns the description,
// which the stage worker sends to the coordinator.
core::Result<Header> startupProbe(const core::Context& ctx, StageProcess& process, const Config& config);

}  // namespace residentclient
