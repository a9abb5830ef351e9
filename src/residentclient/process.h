#pragma once

// Starting the native runtime contained, so that it never outlives the provider. Errors: the system's
// error; nothing is left running after a failure. Thread-safety: free function.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/process.h"

namespace residentclient {

// Starts the native runtime as a "job of its own": it leads a process group of its own, so that stopping
// it stops everything it started, and it is started by the process cleanup job, so that it dies with
// the provider however the provider ends. Its standard streams are pipes, its environment is exactly
// `environment` and it runs in `workingDir`. A child that cannot be contained is killed and reaped.
core::Result<std::unique_ptr<platform::Process>> startContained(const std::filesystem::path& program,
                                                                const std::vector<std::string>& args,
                                                                const std::vector<std::string>& environment,
                                                                const std::filesystem::path& workingDir);

}  // namespace residentclient
