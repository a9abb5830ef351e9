#pragma once

// The stage worker's configuration and its validation before anything is loaded. Errors: the package's
// configuration codes (errors.h). Thread-safety: plain data and a free function.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace residentclient {

// The largest stage file accepted: 64 GiB.
inline constexpr int64_t kMaxStageBytes = int64_t(64) << 30;

// Everything the stage worker needs.
struct Config {
  std::string Coordinator;  // WebSocket URL of the coordinator's shared-stage endpoint
  std::string WorkerID;     // the provider's worker id, used in the link's path
  std::string Token;        // the provider token (Bearer credential)
  std::filesystem::path Runtime;  // the native runtime executable
  std::filesystem::path Model;    // the stage file
  std::string StageSHA256;  // expected SHA-256 of the stage file
  int64_t Stage = 0;
  int64_t Context = 0;      // context length in tokens
  int64_t Slots = 0;        // parallel sessions of the runtime
  int64_t Threads = 0;      // CPU threads of the runtime
  int64_t GPULayers = 0;    // layers offloaded to the GPU
  bool RequireGPU = false;
  std::string ModelURL;     // a download location; the stage client never downloads, so it must be empty
  int64_t StageBytes = 0;   // expected size of the stage file; 0: not pinned
  // Expected whole-model digest; when empty, Start, End, Width, Final and the runtime version are not
  // checked against the runtime's description.
  std::string ModelSHA256;
  int64_t Start = 0;  // expected first layer
  int64_t End = 0;    // expected end layer (after the last)
  int64_t Width = 0;  // expected hidden-state width
  bool Final = false;
};

// Checks a configuration before anything is loaded: the coordinator URL (a "wss" URL, or "ws" to a
// loopback address as net::encryptedOrLoopback says, with the path "/api/ai/shared", "/" or none as
// libcurl's parser reads it, and no user, query or fragment), then
// every field's range. The errors are the package's configuration codes.
core::Result<void> validateConfig(const Config& config);

}  // namespace residentclient
