#pragma once

// The process cleanup job: children that can never outlive the provider (details below).
//
// Contract: protectChildren() once, then protectCommand() for each long-running child; errors are values
// (jobClosed() once the job has ended). Thread-safety: protectCommand may be called from any thread; the
// job's own thread starts the children one at a time.

#include <functional>
#include <memory>

#include "core/error.h"
#include "platform/process.h"

namespace platform {

// The process cleanup job: long-running children (model servers, the RPC server, the stage runtime) are
// started inside it and can never outlive the provider, however the provider ends (Stop, Ctrl+C, a
// crash, kill -9).
//
// On Linux the job is one long-lived thread that starts every contained child below a guard process
// (process.h, ProcessSpec::contained). Each guard gets a parent-death signal, which the kernel sends when
// the starting thread ends: when the job is closed or the provider process dies for any reason. The guard
// is a subreaper, so it then kills the child and every process descended from it, also those that left
// its process group or session.
//
// Every child process the provider starts goes through here, the device listing included, except the
// browser launcher: the browser it opens may run as its descendant and belongs to the user, not to the
// provider.

// Creates the job; returns the function that closes it (ending every contained child still running).
core::Result<std::function<void()>> protectChildren();

// Why a child could not be placed in the job (reachable with is() in protectCommand's error).
const core::Error& jobClosed();  // "the process cleanup job is closed"

// Starts a child inside the job. A child that cannot be placed there is killed and waited for, and the
// error is "Cannot protect model process: %w".
core::Result<std::unique_ptr<Process>> protectCommand(ProcessSpec spec);

}  // namespace platform
