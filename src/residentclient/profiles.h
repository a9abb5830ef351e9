#pragma once

// The pinned shared-model release (stages, runtime, coordinator) and the check of a coordinator's stage
// assignment against it. Errors: sharedAssignmentMismatch(), unsupportedSharedStage(), or a parse error.
// Thread-safety: the embedded release is read once and immutable; the rest are free functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace residentclient {

// The fixed launch settings of the pinned release: an assignment must name exactly these, and the stage
// worker's configuration uses them.
inline constexpr std::string_view kPinnedProtocol = "resident-blocks-v1";
inline constexpr int64_t kPinnedContext = 512;
inline constexpr int64_t kPinnedSlots = 2;
inline constexpr int64_t kPinnedThreads = 2;
inline constexpr int64_t kPinnedGPULayers = 999;

// One pinned stage of the shared model.
struct StageProfile {
  int64_t Index = 0;
  int64_t Start = 0;  // first layer
  int64_t End = 0;    // the layer after the last
  bool Final = false; // the stage produces tokens
  std::string SHA256; // of the stage file
  int64_t Bytes = 0;  // size of the stage file

  // "shared-<SHA256>.gguf"
  std::string filename() const;
  // The stage file's download address: "/ai/shared/weights/<SHA256>.gguf" on the coordinator origin.
  std::string url() const;
  // The same address on another `origin`.
  std::string url(std::string_view origin) const;

  bool operator==(const StageProfile&) const = default;
};

// A pinned download.
struct PinnedFile {
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

// The pinned release of the shared model, read from the embedded "resident-manifest.json" (the one
// source of these values) and checked against the coordinator origin of the embedded "settings.json".
struct PinnedRelease {
  std::string origin;         // the coordinator origin
  std::string model;          // "tessaryn-shared-qwen3-32b"
  std::string modelSHA256;    // the whole model's digest
  int64_t width = 0;          // hidden-state width
  int64_t totalLayers = 0;
  std::string coordinator;    // the shared-stage WebSocket URL
  PinnedFile runtime;         // the native stage runtime
  std::vector<StageProfile> stages;  // by index
};

// Reads a resident manifest. Besides the types and formats, it requires what ties the values together:
// the stage URL and the download addresses derived from `coordinatorOrigin` ("https://host" gives
// "wss://host/api/ai/shared"; a loopback "http://127.0.0.1:port" gives "ws://…"), stages numbered from
// 0 that cover the layers in order, and only the last one final.
core::Result<PinnedRelease> parsePinnedRelease(std::string_view manifest, std::string_view coordinatorOrigin);

// The embedded pinned release. A missing or malformed one is a fault of the build: the program stops
// with "invalid embedded shared runtime manifest".
const PinnedRelease& pinned();

// The pinned stage of that index, if there is one.
std::optional<StageProfile> pinnedStage(int64_t index);

// The coordinator's choice of stage.
struct Assignment {
  std::string Protocol;     // "protocol"
  std::string Model;        // "model"
  std::string ModelSHA256;  // "modelSHA256"
  int64_t Stage = 0;        // "stage"
  std::string Coordinator;  // "coordinator"
  int64_t Context = 0;      // "context"
  int64_t Slots = 0;        // "slots"
  int64_t Threads = 0;      // "threads"
  int64_t GPULayers = 0;    // "gpuLayers"

  bool operator==(const Assignment&) const = default;
};

// Reads an assignment from its JSON object. Absent members keep their zero values (which no check
// accepts); a member of the wrong type, or a number that is not an integer, is an error.
core::Result<Assignment> parseAssignment(std::string_view json);

// The pinned stage that `a` assigns: sharedAssignmentMismatch() unless every field but "stage" equals
// the pinned release exactly, unsupportedSharedStage() for a stage that is not pinned.
core::Result<StageProfile> validateAssignment(const Assignment& a);

}  // namespace residentclient
