#pragma once

// One local model session of the individual mode: the local model server (llama-server) started on one
// GPU with one whole model, its readiness and full-offload proof, a local inference check, registration,
// and then the job loop until Stop or a failure. A failure before the inference check passed is a
// PreparationError (the GPU check failed), after which the caller may try a smaller model.
//
// Errors: sentences for the user (the constants below), the coordinator's typed errors, the context's error
// on Stop. The model server is stopped and the readiness withdrawn whenever a session ends. Runs on the
// operation's thread.

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "provider/coordinator/identity.h"
#include "provider/status/status_board.h"

#include "provider/modes/individual/job_loop.h"
#include "provider/modes/individual/models.h"

namespace provider {

// The timing of one local model session; tests pass smaller values.
struct SessionPolicy {
  int readinessAttempts = 600;                          // health requests before giving up on the start
  std::chrono::milliseconds readinessInterval{1000};    // pause between health requests
  std::chrono::milliseconds healthLimit{1000};          // limit of one health request
  std::chrono::milliseconds offloadWait{2000};          // how long the log may take to prove full offload
  std::chrono::milliseconds networkCheckLimit{15000};   // limit of the coordinator status request
  std::chrono::milliseconds withdrawalLimit{5000};      // limit of the readiness withdrawal
  LocalPolicy loop;
  InferenceLimits limits;
};

// What serveLocalModels tries: the models, largest first, and the session timing.
struct LocalSession {
  std::vector<LocalModel> models = localModels();
  SessionPolicy policy;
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

// Serves the fitting models of the device, largest first, moving to a smaller one only when the GPU check
// of the larger failed; returns when the session ends. A local network or a test passes its own models and
// timing.
core::Result<void> serveLocalModels(const core::Context& ctx, StatusBoard& board, const Identity& id,
                                    const std::string& deviceID);
core::Result<void> serveLocalModels(const core::Context& ctx, StatusBoard& board, const Identity& id,
                                    const std::string& deviceID, const LocalSession& session);

// One model session on one model: prepare, start, prove, and (unless `proofOnly`) register and run the job
// loop.
core::Result<void> serveLocalModel(const core::Context& ctx, StatusBoard& board, const Identity& id,
                                   const std::string& deviceID, bool proofOnly, const LocalModel& model,
                                   const SessionPolicy& policy);

// A session on the smallest model: proof only (the collective mode's GPU check), or a whole session.
core::Result<void> serveSmallestModel(const core::Context& ctx, StatusBoard& board, const Identity& id,
                                      const std::string& deviceID, bool proofOnly);

}  // namespace provider
