#include "provider/modes/individual/local_session.h"
#include "provider/status/phases.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/json_reader.h"
#include "core/defer.h"
#include "core/path_text.h"
#include "core/sync.h"
#include "platform/containment.h"
#include "platform/fd.h"
#include "provider/coordinator/client.h"
#include "net/tcp.h"
#include "provider/gpu/devices.h"
#include "provider/coordinator/identity.h"
#include "provider/coordinator/json_fields.h"
#include "provider/gpu/runtime_log.h"
#include "provider/gpu/runtime_process.h"
#include "provider/coordinator/network.h"
#include "provider/coordinator/registration.h"
#include "provider/coordinator/token.h"
#include "provider/gpu/tools.h"
#include "provider/setup/temp_files.h"
#include "provider/status/mode.h"

namespace provider {

namespace {

// The index of the smallest profile, which the collective mode's GPU check loads.
constexpr std::size_t kSmallestProfile = 2;

core::Result<void> checkNetwork(const core::Context& ctx, const std::string& origin, std::chrono::milliseconds limit) {
  auto status = readNetworkStatus(ctx, origin, limit);
  // The reason stays reachable: an unreachable coordinator is a passing failure, a wrong one is not.
  if (!status) return core::fail(core::Error(kCannotReachNetwork, status.error()));
  if (!status->expected()) return core::fail(kWrongNetwork);
  return {};
}

std::string withSummary(const char* before, const std::string& summary, const char* after) {
  return std::string(before) + summary + after;
}

// Runs `fn` at most once, whichever of its callers comes first.
class OnceOnly {
 public:
  explicit OnceOnly(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()() { std::call_once(flag_, fn_); }

 private:
  std::function<void()> fn_;
  std::once_flag flag_;
};

// The running model server of one session: its process, and the log its output is copied into. Destroying
// it stops the process first and then takes in the rest of its output, so the log holds everything the
// process wrote.
class ModelServer {
 public:
  ModelServer(std::unique_ptr<platform::Process> proc, std::string baseURL, std::string apiKey, TempFile keyFile)
      : keyFile_(std::move(keyFile)),
        baseURL(std::move(baseURL)),
        apiKey(std::move(apiKey)),
        log(std::make_shared<RuntimeLog>()),
        copier_(proc->takeStdout(), log),
        process(std::move(proc)) {}
  ~ModelServer() {
    process.stop();
    copier_.finish();
    log->clear();
  }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

 private:
  // The file the server read its key from, removed once the server has ended (this is destroyed last).
  TempFile keyFile_;

 public:
  const std::string baseURL;
  const std::string apiKey;
  const std::shared_ptr<RuntimeLog> log;

 private:
  // Declared before `process`: it takes the process's output pipe before the process is handed over.
  LogCopier copier_;

 public:
  RuntimeProcess process;
};

// Starts llama-server on a free loopback port with the model on `deviceID`, contained and killed when
// `ctx` ends.
core::Result<std::unique_ptr<ModelServer>> startModelServer(const core::Context& ctx, StatusBoard& board,
                                                            const std::string& deviceID, const LocalModel& model) {
  if (auto err = ctx.err()) return core::fail(*err);
  auto port = net::freeLoopbackPort();
  if (!port) return core::fail(port.error());
  const std::string apiKey = randomToken();
  // The key reaches the server in a private file, not on its command line, which every local account
  // can read. The server reads it once at start, one key per line. It is named relative to the server's
  // working folder, the data folder: the name is plain ASCII, while the server opens the file with a
  // narrow-character path, which on Windows cannot name every folder a user's profile may have.
  auto keyFile = writePrivateFile(board.dataDir(), kServerKeyPrefix, kServerKeySuffix, apiKey + "\n");
  if (!keyFile) return core::fail(keyFile.error());

  platform::ProcessSpec spec;
  spec.program = board.runtimeDir() / kLlamaServerExe;
  spec.workingDir = board.dataDir();
  spec.args = {"-m", core::utf8Of(modelFile(board, model)), "--alias", model.Alias, "--host", "127.0.0.1",
               "--port", std::to_string(*port), "--api-key-file", core::utf8Of(keyFile->path().filename()),
               "--device", deviceID, "-ngl", "99",
               "-c", "2048", "-np", "1", "--no-webui", "--fit", "off", "--log-verbosity", "4",
               "--log-colors", "off", "--no-log-prefix", "--no-log-timestamps", "--jinja", "--reasoning", "off",
               "--no-context-shift"};
  spec.environment = modelEnvironment(processEnvironment());
  spec.out = platform::Stdio::pipe;
  spec.errToOut = true;
  auto proc = platform::protectCommand(std::move(spec));
  if (!proc) {
    // protectCommand kills and reaps a child it could not contain and says so; anything else is a start failure.
    if (proc.error().is(platform::jobClosed())) return core::fail(proc.error());
    return core::fail(kCannotStartModel);
  }
  (*proc)->killWhenDone(ctx);
  return std::make_unique<ModelServer>(std::move(*proc), "http://127.0.0.1:" + std::to_string(*port), apiKey,
                                       std::move(*keyFile));
}

// Waits until the model server answers its health route, within the policy's attempts.
core::Result<void> awaitReadiness(const core::Context& ctx, ModelServer& server, const std::string& deviceID,
                                  const SessionPolicy& policy) {
  for (int attempt = 0; attempt < policy.readinessAttempts; ++attempt) {
    if (server.process.exits.tryReceive()) {
      server.process.exited = true;
      return core::fail(withSummary("Model process exited before becoming ready. ", server.log->summary(deviceID),
                                    ". Check GPU memory and the Vulkan driver."));
    }
    auto bounded = core::withTimeout(ctx, policy.healthLimit);
    if (modelServerHealthy(bounded.ctx, server.baseURL, server.apiKey)) return {};
    if (!core::pause(ctx, policy.readinessInterval)) return core::fail(*ctx.err());
  }
  return core::fail(withSummary("Model startup timed out. ", server.log->summary(deviceID),
                                ". Check GPU memory and the Vulkan driver."));
}

// Proves from the server's log that `deviceID` holds the whole model; the log's summary becomes the
// status's GPU line either way.
core::Result<void> proveOffload(const core::Context& ctx, StatusBoard& board, ModelServer& server,
                                const std::string& deviceID, const SessionPolicy& policy) {
  bool proven = waitForGPU(ctx, *server.log, deviceID, policy.offloadWait);
  std::string summary = server.log->summary(deviceID);
  board.withState([&](State& s) { s.GPUStatus = summary; });
  if (!proven) {
    return core::fail(withSummary("GPU verification failed. ", summary,
                                  ". Try Detect GPUs and select the intended card. If this persists, share this "
                                  "diagnostic and your GPU model."));
  }
  server.log->clear();
  return {};
}

// A short real inference on the loaded model before anything is registered.
core::Result<void> checkInference(const core::Context& ctx, StatusBoard& board, const ModelServer& server,
                                  const LocalModel& model, const SessionPolicy& policy) {
  board.update(kPhaseCheckingModel, "Running a local inference check before registration…");
  Job check;
  check.Model = model.Alias;
  check.Messages = {{{"role", "user"}, {"content", "Say hello."}}};
  check.MaxTokens = 8;
  if (auto checked = runInference(ctx, server.baseURL, server.apiKey, {}, model, check, policy.limits); !checked.status) {
    return core::fail(kInferenceCheckFailed);
  }
  return {};
}

// The model server started, ready, proven on the GPU and checked by a real inference. Any failure here
// is one of the GPU check, after which the caller may try a smaller model.
core::Result<std::unique_ptr<ModelServer>> prepareModelServer(const core::Context& ctx, StatusBoard& board,
                                                              const std::string& deviceID, const LocalModel& model,
                                                              const SessionPolicy& policy) {
  auto server = startModelServer(ctx, board, deviceID, model);
  if (!server) return server;
  board.update(kPhaseStartingModel, "Loading " + model.Name + " on " + deviceID + ". It stays loaded between requests.");
  if (auto ready = awaitReadiness(ctx, **server, deviceID, policy); !ready) return core::fail(ready.error());
  if (auto proven = proveOffload(ctx, board, **server, deviceID, policy); !proven) return core::fail(proven.error());
  if (auto checked = checkInference(ctx, board, **server, model, policy); !checked) return core::fail(checked.error());
  return server;
}

// Registers the prepared model, reports it ready and runs the job loop until it ends. Once registered,
// the readiness is withdrawn when the session ends, however it ends, while the server still runs.
core::Result<void> registerAndServe(const core::Context& ctx, StatusBoard& board, const Identity& id,
                                    const std::string& deviceID, ModelServer& server, const LocalModel& model,
                                    const SessionPolicy& policy) {
  std::string name = board.withState([&](const State& s) {
    auto listed = listedDevice(s, deviceID);
    return listed ? listed->Name : deviceID;
  });
  if (name.size() > kRegisteredNameLimit) name.resize(kRegisteredNameLimit);
  Enrollment enrollment{model.Alias, model.Pin.sha256, std::string(modeName(Mode::kIndividual))};
  if (auto enrolled = enroll(ctx, board, name, id, enrollment); !enrolled) return enrolled;

  OnceOnly withdraw([&] {
    auto bounded = core::withTimeout(core::Context::background(), policy.withdrawalLimit);
    nlohmann::json body = {{"execution", modeName(Mode::kIndividual)}, {"model", model.Alias}, {"modelReady", false},
                           {"modelSha256", model.Pin.sha256}};
    (void)api(bounded.ctx, board.origin(), id.token, "capabilities", body, {}, policy.withdrawalLimit);
  });
  core::Defer withdrawOnExit([&] { withdraw(); });

  auto refresh = [&](const core::Context& reportCtx) {
    return refreshLocalCapabilities(reportCtx, board, id, deviceID, model, server.baseURL, server.apiKey);
  };
  if (auto reported = refresh(ctx); !reported) return reported;
  board.update(kPhaseServing, model.Name + " ready in the common work pool. Waiting for matching requests.");

  JobLoopInputs in{.baseURL = server.baseURL,
                   .token = id.token,
                   .apiKey = server.apiKey,
                   .exits = &server.process.exits,
                   .exited = &server.process.exited,
                   .model = model,
                   .refresh = refresh,
                   .policy = policy.loop,
                   .limits = policy.limits,
                   .stop = [&withdraw] { withdraw(); }};
  return runJobLoop(ctx, board, in);
}

}  // namespace

core::Result<void> serveLocalModels(const core::Context& ctx, StatusBoard& board, const Identity& id, const std::string& deviceID) {
  return serveLocalModels(ctx, board, id, deviceID, LocalSession{});
}

core::Result<void> serveLocalModels(const core::Context& ctx, StatusBoard& board, const Identity& id, const std::string& deviceID,
                              const LocalSession& session) {
  std::optional<Device> chosen = board.withState([&](const State& s) { return listedDevice(s, deviceID); });
  auto fitting = modelsForDevice(deviceID, chosen ? chosen->Name : std::string(), session.models);
  if (!fitting) return core::fail(fitting.error());
  for (std::size_t i = 0; i < fitting->size(); ++i) {
    const LocalModel& profile = (*fitting)[i];
    auto served = serveLocalModel(ctx, board, id, deviceID, false, profile, session.policy);
    if (ctx.done() || served || served.error().as<PreparationError>() == nullptr || i + 1 == fitting->size()) {
      return served;
    }
    board.update(kPhaseStartingModel,
           "GPU check did not pass for " + profile.Name + ". Checking the next model that fits before registering.");
  }
  return {};
}

core::Result<void> serveSmallestModel(const core::Context& ctx, StatusBoard& board, const Identity& id, const std::string& deviceID,
                                   bool proofOnly) {
  return serveLocalModel(ctx, board, id, deviceID, proofOnly, localModels()[kSmallestProfile], SessionPolicy{});
}

core::Result<void> serveLocalModel(const core::Context& ctx, StatusBoard& board, const Identity& id, const std::string& deviceID,
                                     bool proofOnly, const LocalModel& profile, const SessionPolicy& policy) {
  if (auto network = checkNetwork(ctx, board.origin(), policy.networkCheckLimit); !network) return network;
  if (auto prepared = prepareModel(ctx, board, profile); !prepared) return prepared;
  // From here until the inference check has passed, a failure is one of the GPU check: the caller may
  // then try a smaller model.
  board.withState([&](State& s) { s.Model = profile.Alias; });
  auto server = prepareModelServer(ctx, board, deviceID, profile, policy);
  if (!server) return core::fail(makePreparationError(server.error()));
  if (proofOnly) return {};
  return registerAndServe(ctx, board, id, deviceID, **server, profile, policy);
}

}  // namespace provider
