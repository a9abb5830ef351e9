#pragma once

// The phases the status record shows, by name. The page and the tests compare these exact texts, so
// every part of the provider names a phase through these constants rather than spelling it again.

#include <string_view>

namespace provider {

inline constexpr const char* kPhaseStopped = "Stopped";
inline constexpr const char* kPhaseError = "Error";
inline constexpr const char* kPhaseInstalling = "Installing";
inline constexpr const char* kPhaseDetectingGPUs = "Detecting GPUs";
inline constexpr const char* kPhaseStartingModel = "Starting model";
inline constexpr const char* kPhaseCheckingModel = "Checking model";
inline constexpr const char* kPhaseRegistering = "Registering";
inline constexpr const char* kPhaseServing = "Serving";
inline constexpr const char* kPhaseComputing = "Computing";
inline constexpr const char* kPhaseSharingGPU = "Sharing GPU";
inline constexpr const char* kPhaseReconnecting = "Reconnecting";
inline constexpr const char* kPhaseWaitingForStage = "Waiting for stage";
inline constexpr const char* kPhaseDownloadingStage = "Downloading stage";
inline constexpr const char* kPhaseCheckingStage = "Checking stage";
inline constexpr const char* kPhaseLoadingStage = "Loading stage";
inline constexpr const char* kPhaseConnectingStage = "Connecting stage";
inline constexpr const char* kPhaseReconnectingStage = "Reconnecting stage";
inline constexpr const char* kPhaseSharingModel = "Sharing model";

// Whether a contribution in `phase` has reached its serving state: it does the work it was started for.
inline bool servingPhase(std::string_view phase) {
  return phase == kPhaseServing || phase == kPhaseComputing || phase == kPhaseSharingGPU || phase == kPhaseSharingModel;
}

}  // namespace provider
