/*
 * Runs a provider session on a local model server, from the network check to the job loop.
 * app::serve tries the profiles that fit the device in turn; serveProfile checks the network,
 * fetches the model file and calls runModelServer, which starts the server, waits for its health
 * route, demands proof of GPU use and a test inference, and only then registers and takes jobs.
 * The `preparing` flag carries back whether a failure came before that proof was complete, which
 * is what lets serve move on to another profile. Scope order does the shutdown: withdrawal first,
 * then the server.
 */
#include "provider/local_session.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/json_reader.h"
#include "core/sync.h"
#include "platform/containment.h"
#include "platform/fd.h"
#include "provider/app.h"
#include "provider/coordinator.h"
#include "net/tcp.h"
#include "provider/gpu.h"
#include "provider/identity.h"
#include "provider/json_fields.h"
#include "provider/limited_log.h"
#include "provider/network.h"
#include "provider/registration.h"
#include "provider/token.h"
#include "provider/tools.h"

namespace provider {

namespace {

// The index of the smallest profile, which the collective mode's GPU check loads.
constexpr std::size_t kSmallestProfile = 2;

core::Result<void> checkNetwork(const core::Context& ctx, const std::string& origin, std::chrono::milliseconds limit) {
  auto status = readNetworkStatus(ctx, origin, limit);
  // An unreachable network and a reachable but unexpected one give different messages, since the
  // user has to act differently on each.
  if (!status) return core::fail(kCannotReachNetwork);
  if (!status->expected()) return core::fail(kWrongNetwork);
  return {};
}

// Whether the model server at `baseURL` answers its health route with "ok" within `ctx`.
bool healthy(const core::Context& ctx, const std::string& baseURL, const std::string& apiKey) {
  std::string status;
  auto r = requestJSON(ctx, "GET", baseURL + "/health", apiKey, {}, [&](std::string_view text) {
    auto value = core::parseJSON(text);
    if (!value || !value->is_object()) return core::Result<void>(core::fail("health reply is not a JSON object"));
    return readString(value->value("status", nlohmann::json()), status);
  });
  // Both parts are needed: a reply that parses may still carry a status other than "ok".
  return r && status == "ok";
}

std::string withSummary(const char* before, const std::string& summary, const char* after) {
  return std::string(before) + summary + after;
}

// Runs `fn` at most once, whichever of its callers comes first.
class onceOnly {
 public:
  explicit onceOnly(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()() {
    // A second caller waits while the first is still running `fn`, so when the call returns, the
    // run is over for both.
    std::call_once(flag_, fn_);
  }

 private:
  std::function<void()> fn_;
  std::once_flag flag_;
};

// The running model server of one session: the contained process, its output log and the waiter that
// delivers its end result, exactly once, into `exits`. Destroying it runs the shutdown: the process is
// killed and its end received unless someone already received it.
class modelServer {
 public:
  // Members are built in the order of their declaration, so proc_ is set before copier_ takes its
  // output pipe, and the waiter starts last, when all it uses exists.
  modelServer(std::unique_ptr<platform::Process> proc, std::shared_ptr<limitedLog> log)
      : proc_(std::move(proc)), log_(std::move(log)), copier_(proc_->takeStdout(), log_) {
    waiter_ = std::jthread([this] { exits.trySend(proc_->wait()); });
  }
  // Only one end result is ever posted, so receiving again after someone took it would block for
  // good; `exited` prevents that. The copier finishes after the process has ended, so that it gets
  // the last output, and the log is cleared once nobody writes to it.
  ~modelServer() {
    if (!exited) {
      proc_->kill();
      exits.receive();
      exited = true;
    }
    waiter_.join();
    copier_.finish();
    log_->clear();
  }
  modelServer(const modelServer&) = delete;
  modelServer& operator=(const modelServer&) = delete;

  core::Channel<platform::ExitStatus> exits{1};
  bool exited = false;

 private:
  std::unique_ptr<platform::Process> proc_;
  std::shared_ptr<limitedLog> log_;
  logCopier copier_;
  std::jthread waiter_;
};

core::Result<void> runModelServer(app& a, const core::Context& ctx, const identity& id, const std::string& deviceID,
                                   bool proofOnly, const localProfile& profile, const sessionPolicy& policy,
                                   bool& preparing) {
  if (auto err = ctx.err()) return core::fail(*err);
  auto port = net::freeLoopbackPort();
  if (!port) return core::fail(port.error());
  const std::string baseURL = "http://127.0.0.1:" + std::to_string(*port);
  // A new key for each session: the server is started with it, and the health check, the test
  // inference and the job loop are given the same one.
  const std::string apiKey = randomToken();

  platform::ProcessSpec spec;
  spec.program = a.runtimeDir() / kLlamaServerExe;
  // "-ngl 99" allows up to 99 layers on the GPU, and the check further down decides whether they
  // went there. Colours, prefixes and timestamps are off because the log is read line by line for
  // the offload report.
  spec.args = {"-m", (a.dir() / profile.File).string(), "--alias", profile.Alias, "--host", "127.0.0.1",
               "--port", std::to_string(*port), "--api-key", apiKey, "--device", deviceID, "-ngl", "99",
               "-c", "2048", "-np", "1", "--no-webui", "--fit", "off", "--log-verbosity", "4",
               "--log-colors", "off", "--no-log-prefix", "--no-log-timestamps", "--jinja", "--reasoning", "off",
               "--no-context-shift"};
  spec.environment = modelEnvironment(processEnvironment());
  spec.out = platform::Stdio::pipe;
  // Both streams share one pipe, so a single copier sees everything the server prints.
  spec.errToOut = true;
  auto proc = platform::protectCommand(std::move(spec));
  if (!proc) {
    // protectCommand kills and reaps a child it could not contain and says so; anything else is a start failure.
    if (proc.error().message().starts_with("Cannot protect model process")) return core::fail(proc.error());
    return core::fail(kCannotStartModel);
  }
  (*proc)->killWhenDone(ctx);
  auto log = std::make_shared<limitedLog>();
  modelServer server(std::move(*proc), log);

  // Declared after the server so that it runs before the server is stopped.
  std::atomic<bool> registered{false};
  // The first call uses up the single run even if `registered` is still false, so nothing may call
  // this before registration except the final exit. The job loop gets it as `stop` only after
  // registration.
  onceOnly withdraw([&] {
    if (!registered) return;
    // Built on the background context because `ctx` may already be cancelled when the session
    // ends; the limit keeps the shutdown from hanging on the coordinator.
    auto bounded = core::withTimeout(core::Context::background(), policy.withdrawalLimit);
    nlohmann::json body = {{"execution", "individual"}, {"model", profile.Alias}, {"modelReady", false},
                           {"modelSha256", profile.Artifact.sha256}};
    (void)api(bounded.ctx, a.origin(), id.token, "capabilities", body, {}, policy.withdrawalLimit);
  });
  // Covers each return below, and does nothing more when the job loop has already withdrawn.
  struct withdrawOnExit {
    onceOnly& fn;
    ~withdrawOnExit() { fn(); }
  } withdrawal{withdraw};

  a.update("Starting model",
         "Loading " + profile.Name + " on " + deviceID + ". It stays loaded between requests.");
  bool ready = false;
  // Bounds the wait by a number of attempts: with 3 attempts, a health limit of 2 s and an
  // interval of 1 s, it gives up after about 9 s.
  for (int attempt = 0; attempt < policy.readinessAttempts && !ready; ++attempt) {
    if (server.exits.tryReceive()) {
      // tryReceive took the only end result, so this must be set before returning, or the server's
      // destructor would wait for a second one.
      server.exited = true;
      return core::fail(withSummary("Model process exited before becoming ready. ", log->summary(deviceID),
                                    ". Check GPU memory and the Vulkan driver."));
    }
    auto bounded = core::withTimeout(ctx, policy.healthLimit);
    ready = healthy(bounded.ctx, baseURL, apiKey);
    if (!ready && !core::pause(ctx, policy.readinessInterval)) return core::fail(*ctx.err());
  }
  if (!ready) {
    return core::fail(withSummary("Model startup timed out. ", log->summary(deviceID),
                                  ". Check GPU memory and the Vulkan driver."));
  }

  // A healthy reply shows only that the server answers; it could still be running the model on the
  // CPU, so the log has to prove the offload.
  bool proven = waitForGPU(ctx, *log, deviceID, policy.offloadWait);
  std::string summary = log->summary(deviceID);
  // Stored before the result is judged, so the state shows the diagnostic after a failed check
  // too.
  a.withState([&](state& s) { s.GPUStatus = summary; });
  if (!proven) {
    return core::fail(withSummary("GPU verification failed. ", summary,
                                  ". Try Detect GPUs and select the intended card. If this persists, share this "
                                  "diagnostic and your GPU model."));
  }
  log->clear();

  a.update("Checking model", "Running a local inference check before registration…");
  job check;
  check.Model = profile.Alias;
  check.Messages = {{{"role", "user"}, {"content", "Say hello."}}};
  // A handful of tokens is enough, as only success counts here and the text is not looked at.
  check.MaxTokens = 8;
  if (auto checked = inferProfile(ctx, baseURL, apiKey, {}, profile, check, policy.limits); !checked.status) {
    return core::fail(kInferenceCheckFailed);
  }
  // From here on serveProfile returns errors unwrapped, so a failed registration or job loop does
  // not make serve try another profile.
  preparing = false;
  // A proof-only run ends before registration: `registered` is still false, so the exit sends no
  // withdrawal and just stops the server.
  if (proofOnly) return {};

  std::string name = a.withState([&](const state& s) {
    // The device id stands in for the name when the list is absent or lacks the device.
    std::string found = deviceID;
    if (s.Devices) {
      for (const auto& d : *s.Devices) {
        if (d.ID == deviceID) found = d.Name;
      }
    }
    return found;
  });
  if (name.size() > kRegisteredNameLimit) name.resize(kRegisteredNameLimit);
  enrollment enroll{profile.Alias, profile.Artifact.sha256, "individual"};
  if (auto enrolled = a.enrollProfile(ctx, a.origin(), name, id, enroll); !enrolled) return enrolled;
  // Set as soon as enrolment succeeds and before the first capability report, so that a failure of
  // that report still withdraws the registration.
  registered = true;

  // Used for the first report here and handed to the job loop for later ones; each call brings its
  // own context.
  auto refresh = [&](const core::Context& reportCtx) {
    return a.refreshLocalCapabilities(reportCtx, a.origin(), id, deviceID, profile, baseURL, apiKey);
  };
  if (auto reported = refresh(ctx); !reported) return reported;
  a.update("Serving", profile.Name + " ready in the common work pool. Waiting for matching requests.");

  // The inputs point to `server` and `withdraw` in this scope; they stay valid because the loop is
  // called, and returns, before either is destroyed.
  jobLoopInputs in{.origin = a.origin(),
                   .baseURL = baseURL,
                   .token = id.token,
                   .apiKey = apiKey,
                   .exits = &server.exits,
                   .exited = &server.exited,
                   .profile = profile,
                   .refresh = refresh,
                   .policy = policy.loop,
                   .limits = policy.limits,
                   .stop = [&withdraw] { withdraw(); }};
  return a.workerLoopProfile(ctx, in);
}

}  // namespace

core::Result<void> app::serve(const core::Context& ctx, const identity& id, const std::string& deviceID) {
  return serve(ctx, id, deviceID, localSession{});
}

core::Result<void> app::serve(const core::Context& ctx, const identity& id, const std::string& deviceID,
                              const localSession& session) {
  std::optional<device> chosen = withState([&](const state& s) {
    std::optional<device> found;
    if (s.Devices) {
      for (const auto& d : *s.Devices) {
        if (d.ID == deviceID) found = d;
      }
    }
    return found;
  });
  // A device missing from the state is passed on with an empty name, and profilesForDevice decides
  // what fits it.
  auto fitting = profilesForDevice(deviceID, chosen ? chosen->Name : std::string(), session.profiles);
  if (!fitting) return core::fail(fitting.error());
  for (std::size_t i = 0; i < fitting->size(); ++i) {
    const localProfile& profile = (*fitting)[i];
    auto served = serveProfile(ctx, id, deviceID, false, profile, session.policy);
    // Only a preparationError leads to the next profile. With three that fit, a failed GPU check
    // on the first starts the second; if that one then fails to register, its error is returned
    // and the third is not tried. Cancellation, and a failure of the last profile, also end the
    // loop.
    if (ctx.done() || served || served.error().as<preparationError>() == nullptr || i + 1 == fitting->size()) {
      return served;
    }
    update("Starting model",
           "GPU check did not pass for " + profile.Name + ". Checking the next model that fits before registering.");
  }
  return {};
}

// Runs one fixed profile with the default policy and, unlike serve, tries no other when the check
// fails.
core::Result<void> app::serveModel(const core::Context& ctx, const identity& id, const std::string& deviceID,
                                   bool proofOnly) {
  return serveProfile(ctx, id, deviceID, proofOnly, localProfiles()[kSmallestProfile], sessionPolicy{});
}

core::Result<void> app::serveProfile(const core::Context& ctx, const identity& id, const std::string& deviceID,
                                     bool proofOnly, const localProfile& profile, const sessionPolicy& policy) {
  // Comes before prepareProfile so that a large download is not started for a network that cannot
  // be used. Failures of these two steps stay unwrapped, since another model would not cure them.
  if (auto network = checkNetwork(ctx, origin(), policy.networkCheckLimit); !network) return network;
  if (auto prepared = prepareProfile(ctx, profile); !prepared) return prepared;
  // From here until the inference check has passed, a failure is one of the GPU check: the caller may
  // then try a smaller model.
  bool preparing = true;
  withState([&](state& s) { s.Model = profile.Alias; });
  core::Result<void> result = runModelServer(*this, ctx, id, deviceID, proofOnly, profile, policy, preparing);
  // The wrapping is the signal serve looks for; it keeps the original error inside.
  if (!result && preparing) return core::fail(makePreparationError(result.error()));
  return result;
}

}  // namespace provider
