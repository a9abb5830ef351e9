#pragma once

// The GPUs as the llama.cpp runtime sees them: running its device listing, reading the listing's device
// lines, and waiting for a started model server's log to prove that a device holds the whole model. Every
// runtime tool gets the provider's environment without the LLAMA_ARG_ and LLAMA_LOG_ settings, so that a
// stray variable cannot change the command lines built here. A tool runs contained (it dies with the
// provider) and is killed when its context ends, which makes the listing fail. Thread-safe.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "provider/gpu/runtime_log.h"
#include "provider/status/status.h"

namespace provider {

// Whether the pinned runtime is installed: its model server exists in the data directory's "runtime" folder.
bool runtimeInstalled(const std::filesystem::path& dataDir);

// The devices of a listing, one per device line in order of appearance; duplicates stay.
std::vector<Device> parseDevices(std::string_view text);

// The environment a runtime tool gets: `entries` ("NAME=value") without the LLAMA_ARG_ and LLAMA_LOG_
// settings (names compared in any case), so that only the command lines built here configure the tools.
std::vector<std::string> modelEnvironment(const std::vector<std::string>& entries);

// The provider's own environment as "NAME=value" entries.
std::vector<std::string> processEnvironment();

// Runs the runtime's device listing (llama-server in `runtimeDir`, "--list-devices", "--log-colors",
// "off") with the filtered environment, killed when `ctx` ends, and returns everything it printed. An
// error when it cannot start, fails or is killed.
core::Result<std::string> runDeviceListing(const core::Context& ctx, const std::filesystem::path& runtimeDir);

// Waits up to `limit` (polling every 50 ms) for `log` to prove `device` holds the whole model; false when
// the limit passes or `ctx` ends first.
bool waitForGPU(const core::Context& ctx, const RuntimeLog& log, const std::string& device,
                core::Clock::duration limit = std::chrono::seconds(2));

}  // namespace provider
