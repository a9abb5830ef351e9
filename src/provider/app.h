#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "provider/state.h"

namespace residentclient {
struct Assignment;
struct StageProfile;
}  // namespace residentclient
namespace weightcache {
class Cache;
}

namespace provider {

struct residentPolicy;

// An operation: the long work behind install, detect and start. It runs on a thread of its own and
// ends when it returns; it watches `ctx` for Stop.
using operation = std::function<core::Result<void>(const core::Context& ctx)>;

inline constexpr const char* kAlreadyRunning = "An operation is already running. Stop it first.";
inline constexpr const char* kReadyDetail = "Ready when you are.";
inline constexpr const char* kWelcomeDetail =
    "Enter your public payout address and start. Setup and GPU checks are automatic.";

// The one application object: the status record and the single operation slot.
class app {
 public:
  // `origin` is the coordinator every operation talks to: the release's own unless a test or a local
  // network gives another.
  app(std::filesystem::path dir, std::string session, std::string host, std::string origin = {});
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& session() const { return session_; }
  const std::string& host() const { return host_; }
  const std::string& origin() const { return origin_; }

  // The folder the llama.cpp tools run from: the data directory's "runtime" (the pinned download), or a
  // folder of the user's own that was verified at start-up (setUserRuntime). Set once, before serving.
  std::filesystem::path runtimeDir() const { return userRuntime_.empty() ? dir_ / "runtime" : userRuntime_; }
  const std::filesystem::path& userRuntime() const { return userRuntime_; }
  void setUserRuntime(std::filesystem::path folder) { userRuntime_ = std::move(folder); }

  // Sets the phase and its detail sentence.
  void update(const std::string& phase, const std::string& detail);

  // Starts `op` as the current operation; refused while one runs. Returns at once.
  core::Result<void> begin(const std::string& phase, operation op);

  // Asks the current operation to stop; does not wait for it.
  void stop();

  // Replaces the coordinator's statistics; an absent record keeps the previous one.
  void setStats(std::optional<providerStats> stats);

  // Signals the end of the most recent operation; null before the first one.
  std::shared_ptr<core::Event> done();

  // Runs `fn` on the status record under the lock. `fn` must not block.
  template <class Fn>
  auto withState(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(status_);
  }

  // The operations behind the control API, each defined beside the subsystem that provides it.
  core::Result<void> installRuntime(const core::Context& ctx);
  core::Result<void> detect(const core::Context& ctx);
  core::Result<void> refreshRewards(const core::Context& ctx);
  core::Result<void> startResidentContribution(const core::Context& ctx, const std::string& payout,
                                               const std::string& device);
  core::Result<void> startContribution(const core::Context& ctx, const std::string& payout,
                                       const std::string& device, bool collective, int64_t cacheGiB);

  // Registration and rewards.
  // Registers this PC with the coordinator at `origin` to serve `profile` on the GPU described by `gpu`,
  // under the provider identity `id`; on success the status shows the worker id and the payout address.
  // (The parameter types are declared by name here, from provider/identity.h and provider/registration.h.)
  core::Result<void> enrollProfile(const core::Context& ctx, const std::string& origin, const std::string& gpu,
                                   const struct identity& id, const struct enrollment& profile);

  // The proof-only model session on the smallest model (the collective mode's GPU check), or with
  // `proofOnly` clear a whole individual-mode session on it.
  core::Result<void> serveModel(const core::Context& ctx, const struct identity& id, const std::string& deviceID,
                                bool proofOnly);

  // Individual mode.
  // The job loop of a loaded local model; returns the error that ended it.
  core::Result<void> workerLoopProfile(const core::Context& ctx, const struct jobLoopInputs& in);
  // Serves the fitting models of the device, largest first, moving to a smaller one only when the GPU
  // check of the larger failed; returns when the session ends. The profiles and the timing are
  // parameters so that a local network or a test can pin its own (see provider/local_session.h).
  core::Result<void> serve(const core::Context& ctx, const struct identity& id, const std::string& deviceID);
  core::Result<void> serve(const core::Context& ctx, const struct identity& id, const std::string& deviceID,
                           const struct localSession& session);
  // One model session on one profile: start, prove, and (unless `proofOnly`) register and run the job loop.
  core::Result<void> serveProfile(const core::Context& ctx, const struct identity& id, const std::string& deviceID,
                                  bool proofOnly, const struct localProfile& profile,
                                  const struct sessionPolicy& policy);
  // The readiness report: proves the model server answers and the device is listed with a valid memory
  // reading, and tells the coordinator the model is ready.
  core::Result<void> refreshLocalCapabilities(const core::Context& ctx, const std::string& origin,
                                              const struct identity& id, const std::string& deviceID,
                                              const struct localProfile& profile, const std::string& baseURL,
                                              const std::string& apiKey);

  // Installation and GPU detection.
  // The manifest is a parameter so that a local network or a test can pin its own artifacts; the
  // operations above use the embedded one.
  core::Result<void> installRuntime(const core::Context& ctx, const struct installManifest& pins);
  core::Result<void> install(const core::Context& ctx);
  core::Result<void> install(const core::Context& ctx, const struct installManifest& pins);
  core::Result<void> prepareProfile(const core::Context& ctx, const struct localProfile& profile);
  core::Result<struct capabilityProfile> collectiveProfile(const std::string& deviceID);

  // Shared mode.
  core::Result<void> startResidentContribution(const core::Context& ctx, const std::string& payout,
                                               const std::string& device, const residentPolicy& policy);
  core::Result<struct device> residentDevice(const core::Context& ctx, const std::string& preferred,
                                             std::chrono::milliseconds listingLimit);
  core::Result<std::filesystem::path> residentRuntime(const core::Context& ctx);
  // The same for a provider installed in `installation`, with the runtime pinned as `pin`.
  core::Result<std::filesystem::path> residentRuntime(const core::Context& ctx,
                                                      const std::filesystem::path& installation,
                                                      const struct artifact& pin);
  core::Result<void> runResidentStage(const core::Context& ctx, const struct identity& id, const std::string& deviceID,
                                      const std::string& deviceName, const residentclient::Assignment& assignment,
                                      const residentclient::StageProfile& profile, const residentPolicy& policy);
  void residentNotification(const std::string& workerID, int64_t stage, const std::string& event,
                            const std::string& detail);
  // After registration: asks for a stage until one is assigned, then runs it under supervision.
  core::Result<void> allocateStage(const core::Context& ctx, const struct identity& id, struct device gpu,
                                   const residentPolicy& policy);
  // Collective mode.
  // The collective session on the device `deviceID` with a weight cache of `cacheGiB` (0 for none); returns
  // the error that ended it. `options` shortens its timings or stands in for its GPU proof.
  core::Result<void> serveShared(const core::Context& ctx, const struct identity& id, const std::string& deviceID,
                                 int64_t cacheGiB);
  core::Result<void> serveShared(const core::Context& ctx, const struct identity& id, const std::string& deviceID,
                                 int64_t cacheGiB, const struct collectiveOptions& options);
  // Reports the device's capability record; a reply with `accepted` false is a permanent failure.
  core::Result<void> sendCapabilities(const core::Context& ctx, const struct identity& id,
                                      const struct capabilityProfile& profile);
  // Publishes the cache's figures (the zero record for none) as the status's weightCache.
  void setCache(const weightcache::Cache* cache);

 private:
  core::Result<void> superviseAssignment(const core::Context& ctx, const struct identity& id, const struct device& gpu,
                                         const residentclient::Assignment& assignment,
                                         const residentclient::StageProfile& profile, const residentPolicy& policy);

  std::mutex mu_;
  state status_;
  const std::filesystem::path dir_;
  const std::string session_;
  const std::string host_;
  const std::string origin_;
  std::filesystem::path userRuntime_;
  core::CancelFunc cancel_;
  std::shared_ptr<core::Event> done_;
  std::jthread worker_;
};

}  // namespace provider
