#pragma once

#include <chrono>
#include <vector>

#include "provider/local_worker.h"
#include "provider/profiles.h"

namespace provider {

// The timing of one local model session; tests pass smaller values.
struct sessionPolicy {
  int readinessAttempts = 600;                          // health requests before giving up on the start
  std::chrono::milliseconds readinessInterval{1000};    // pause between health requests
  std::chrono::milliseconds healthLimit{1000};          // limit of one health request
  std::chrono::milliseconds offloadWait{2000};          // how long the log may take to prove full offload
  std::chrono::milliseconds networkCheckLimit{15000};   // limit of the coordinator status request
  std::chrono::milliseconds withdrawalLimit{5000};      // limit of the readiness withdrawal
  localPolicy loop;
  inferenceLimits limits;
};

// What `serve` tries: the model profiles, largest first, and the session timing.
struct localSession {
  std::vector<localProfile> profiles = localProfiles();
  sessionPolicy policy;
};

inline constexpr const char* kCannotReachNetwork = "Cannot reach Tessaryn. Check your connection.";
inline constexpr const char* kWrongNetwork = "This preview client only serves Tessaryn testnet 10777.";
inline constexpr const char* kCannotStartModel = "Cannot start the model. Reinstall the runtime and check the GPU driver.";
inline constexpr const char* kInferenceCheckFailed =
    "The GPU model did not pass its local inference check. Restart after checking GPU memory.";
inline constexpr const char* kModelNotReady = "Local GPU model is no longer ready";
inline constexpr const char* kMemoryUnverified = "Current GPU memory could not be verified";
inline constexpr const char* kReadinessRejected = "Local GPU readiness was rejected";

// The longest device name sent with a registration, in bytes.
inline constexpr std::size_t kRegisteredNameLimit = 180;

}  // namespace provider
