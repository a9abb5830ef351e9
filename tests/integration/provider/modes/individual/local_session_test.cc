// The local model session with the fake llama-server as a real, contained child process and the fake
// coordinator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/sha256.h"
#include "fakes/coordinator/fake_coordinator.h"
#include "provider/app/app.h"
#include "provider/coordinator/client.h"
#include "provider/coordinator/identity.h"
#include "provider/gpu/tools.h"
#include "provider/modes/individual/local_session.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/model_server.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kLocalToken(64, 'f');
const std::string kLocalPayout = "0x00000000000000000000000000000000000000c5";
// The same total and free figures that configure() gives the fake's device listing, so the device
// name set by hand in SetUp() and the one rebuilt from a listing compare equal.
const std::string kReading = " (8192 MiB, 8000 MiB free)";

class LocalSessionTest : public ::testing::Test {
 protected:
  // Order matters here. The coordinator comes first because the App and the profiles' download
  // URLs are built from its origin, and the runtime folder must exist before setRunnable() and
  // configure() write into it.
  void SetUp() override {
    auto c = fakes::FakeCoordinator::start();
    ASSERT_TRUE(c) << c.error().message();
    coord_ = std::move(*c);
    a_ = std::make_unique<App>(dir_.path(), "session", "127.0.0.1:1", coord_->origin());

    auto runtime = dir_.path() / "runtime";
    std::filesystem::create_directories(runtime);
    setRunnable(true);
    configure(json::object());

    // Ordered from largest to smallest, with minimum free memory in MiB. Against the 8000 MiB free
    // in kReading the first (22000) does not fit, while the second (7500) and third (3072) do.
    // Tests that expect a fallback therefore see exactly two attempts, profiles_[1] and then
    // profiles_[2].
    profiles_ = {profile("tessaryn-local-qwen3-32b", "Qwen3 32B", 22000), profile("tessaryn-local-qwen3-8b", "Qwen3 8B", 7500),
                 profile("tessaryn-demo-qwen", "Qwen2.5 1.5B", 3072)};
    setDevice("Simulated GPU" + kReading);
    // 400 attempts at 50 ms allow about 20 s for a model to become ready, far more than the 200 ms
    // load time configure() sets by default.
    policy_.readinessAttempts = 400;
    policy_.readinessInterval = 50ms;
    policy_.loop = LocalPolicy{.poll = 50ms, .heartbeat = 200ms, .partial = 50ms, .retry = 50ms,
                               .finishTimeout = 3s, .stale = 20s, .stoppingFinishBudget = 5s};
  }

  void TearDown() override {
    // Cancelling has to come before the wait, since a serving session ends only when its context
    // does. A test that already took the result with get() leaves session_ invalid, so the wait is
    // skipped.
    op_.cancel();
    if (session_.valid()) session_.wait();
    EXPECT_THAT(coord_->violations(), IsEmpty());
  }

  // Puts the fake model server in the runtime folder as a program the system runs, or as one it refuses:
  // without the execute permission on POSIX systems; on Windows, where permission to run comes with the
  // folder, as a file that is no program.
  void setRunnable(bool runnable) {
    const auto program = dir_.path() / "runtime" / kLlamaServerExe;
#ifdef _WIN32
    if (runnable) {
      // Overwriting lets a case with a runnable server follow one that left the text file in its
      // place.
      std::filesystem::copy_file(testsupport::binDir() / kLlamaServerExe, program,
                                 std::filesystem::copy_options::overwrite_existing);
    } else {
      std::ofstream(program, std::ios::binary | std::ios::trunc) << "not a program";
    }
#else
    // copy_file fails when the target exists, so the program is copied once and later calls change
    // only its permissions.
    if (!std::filesystem::exists(program)) std::filesystem::copy_file(testsupport::binDir() / kLlamaServerExe, program);
    std::filesystem::permissions(program, runnable ? std::filesystem::perms::owner_all
                                                   : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  }

  // Scripts the fake model server through the configuration file beside it.
  void configure(json extra) {
    // The outer braces around the device make an array holding one object. Its numbers match
    // kReading.
    json config = {{"devices", {{{"name", "Simulated GPU"}, {"totalMiB", 8192}, {"freeMiB", 8000}}}},
                   {"loadMs", 200},
                   {"recordFile", (dir_.path() / "runs.jsonl").string()}};
    // Merges at the top level: a key in extra replaces the default of that name and the other
    // defaults stay. The file is rewritten whole, so settings from an earlier call do not linger.
    config.update(extra);
    std::ofstream(dir_.path() / "runtime" / "fake-llama.json") << config.dump();
  }

  // A profile whose model file is already in place and verified against its pin.
  LocalModel profile(std::string alias, std::string name, int64_t minimumFree) {
    std::string file = alias + ".gguf";
    // The pin's hash and byte count are computed from this short text, so the file passes
    // verification without real weights. The text contains the alias, which gives each profile its
    // own hash.
    std::string content = "weights of " + alias;
    std::ofstream(dir_.path() / file) << content;
    return LocalModel{alias, name, file,
                        Artifact{coord_->origin() + "/models/" + file, core::sha256Hex(content), static_cast<int64_t>(content.size())},
                        minimumFree};
  }

  void setDevice(std::string name) {
    // Replaces the whole list with a new immutable one instead of editing it, so a State copied
    // earlier by status() keeps the list it had.
    a_->withState([&](State& s) { s.Devices = std::make_shared<const std::vector<Device>>(std::vector<Device>{{"Vulkan0", name}}); });
  }

  // The model server runs so far: their arguments.
  std::vector<std::vector<std::string>> runs() {
    // Reads the record afresh on each call, in the order the runs were written. If no server has
    // run yet the file is missing, the loop reads nothing and the result is empty.
    std::vector<std::vector<std::string>> all;
    std::ifstream in(dir_.path() / "runs.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto args = json::parse(line)["args"];
      // Runs are told apart by argument count alone: a model server start has exactly 31. If the
      // session's command line gains or loses an argument, this number must change with it, or
      // runs() comes back empty.
      if (args.size() == 31) all.push_back(args.get<std::vector<std::string>>());  // not a device listing
    }
    return all;
  }
  // The key file of each model server run, as the fake found it when it started.
  std::vector<json> keyFiles() {
    std::vector<json> all;
    std::ifstream in(dir_.path() / "runs.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto run = json::parse(line);
      if (run.contains("keyFile")) all.push_back(run["keyFile"]);
    }
    return all;
  }
  static std::string argument(const std::vector<std::string>& args, const std::string& flag) {
    // The bound i + 1 < size leaves a flag in last place without a value and also copes with an
    // empty list. A flag that is not found gives an empty string.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return args[i + 1];
    }
    return {};
  }
  static bool answers(const std::string& port) {
    // Only the request's error is looked at, not the response status, so a server that is still
    // loading its model counts as answering. That makes this a test of whether the process is
    // listening, not of whether it is ready.
    return testsupport::httpRequest("GET", "http://127.0.0.1:" + port + "/health").error.empty();
  }
  std::vector<json> withdrawals() {
    std::vector<json> found;
    // Readiness reports and withdrawals go to the same path; a withdrawal is one with modelReady
    // set to false. A body without that field defaults to true and is not counted.
    for (const auto& r : coord_->requests("/api/ai/worker/capabilities")) {
      if (r.json().value("modelReady", true) == false) found.push_back(r.json());
    }
    return found;
  }
  State status() {
    // Returns a copy, so a test can read several fields without holding on to the App's state
    // while the session changes it.
    return a_->withState([](const State& s) { return s; });
  }

  testsupport::TempDir dir_;
  std::unique_ptr<fakes::FakeCoordinator> coord_;
  std::unique_ptr<App> a_;
  std::vector<LocalModel> profiles_;
  SessionPolicy policy_;
  const Identity id_{1, kLocalToken, kLocalPayout};
  core::ContextAndCancel op_ = core::withCancel(core::Context::background());
  std::future<core::Result<void>> session_;
};

// Follows one session from start to stop: the 8B server exits while loading, the 1.5B one passes
// the check, registers, serves a job and is withdrawn on cancel.
TEST_F(LocalSessionTest, FallsBackToTheSmallerModelAfterAFailedGPUCheckThenServesJobs) {
  configure({{"exitDuringLoadAliases", {"tessaryn-local-qwen3-8b"}}});
  // The long name checks the cut made at registration. "Simulated GPU " is 14 characters, so with
  // 200 x's the name has 214 before the memory reading.
  setDevice("Simulated GPU " + std::string(200, 'x') + kReading);
  std::mutex mu;
  std::vector<std::string> detailsAtNetworkCheck;
  // Replaces the coordinator's normal status reply to capture what the user would see at the
  // moment of each network check. It has to send the accepted chain id itself, or the session
  // would stop there. The mutex guards the vector, which the handler fills while the test thread
  // reads it.
  coord_->on("/api/ai/status", [&](const fakes::Received&) {
    std::lock_guard lock(mu);
    detailsAtNetworkCheck.push_back(status().Detail);
    return fakes::Reply::json(200, {{"network", "testnet"}, {"chainId", 10777}});
  });

  // Runs on its own thread because a serving session does not return until op_ is cancelled.
  session_ = std::async(std::launch::async, [&] { return serveLocalModels(op_.ctx, *a_, id_, "Vulkan0", LocalSession{profiles_, policy_}); });
  ASSERT_TRUE(eventually([&] { return status().Phase == "Serving"; })) << status().Detail;
  EXPECT_EQ(status().Detail, "Qwen2.5 1.5B ready in the common work pool. Waiting for matching requests.");
  {
    std::lock_guard lock(mu);
    // One network check for each model tried. The 32B model does not fit and so causes none; the
    // second check, made for the 1.5B model, already shows the message about the failed 8B check.
    ASSERT_EQ(detailsAtNetworkCheck.size(), 2u);
    EXPECT_EQ(detailsAtNetworkCheck[1],
              "GPU check did not pass for Qwen3 8B. Checking the next model that fits before registering.");
  }
  auto started = runs();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(argument(started[0], "-m"), (dir_.path() / "tessaryn-local-qwen3-8b.gguf").string());
  EXPECT_EQ(argument(started[1], "-m"), (dir_.path() / "tessaryn-demo-qwen.gguf").string());
  EXPECT_NE(argument(started[0], "--port"), argument(started[1], "--port"));
  // Each server read a key of its own from a private file in the data folder; no key is on a command line.
  auto keys = keyFiles();
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& file : keys) {
    EXPECT_EQ(std::filesystem::path(file["path"].get<std::string>()).parent_path(), dir_.path());
    if (testsupport::kFileModes) {
      EXPECT_EQ(file["perms"].get<int>(), static_cast<int>(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
    }
    ASSERT_EQ(file["keys"].size(), 1u);
    // Each key is compared with the arguments of both servers, not just its own.
    for (const auto& args : started) EXPECT_THAT(args, ::testing::Not(::testing::Contains(file["keys"][0].get<std::string>())));
  }
  EXPECT_NE(keys[0]["keys"], keys[1]["keys"]);
  // The first server has ended: its key file went with it.
  EXPECT_FALSE(std::filesystem::exists(keys[0]["path"].get<std::string>()));
  EXPECT_EQ(status().Model, "tessaryn-demo-qwen");
  EXPECT_THAT(status().GPUStatus, HasSubstr("29/29 layers"));

  auto registrations = coord_->requests("/api/ai/worker/register");
  ASSERT_EQ(registrations.size(), 1u);
  // The memory reading is left out and the name is cut to 180 characters: the 14 of "Simulated GPU
  // " and 166 x's.
  EXPECT_EQ(registrations[0].json()["gpu"], ("Simulated GPU " + std::string(200, 'x')).substr(0, 180));
  EXPECT_EQ(registrations[0].json()["model"], "tessaryn-demo-qwen");
  EXPECT_EQ(registrations[0].json()["execution"], "individual");

  coord_->offerJob(fakes::FakeCoordinator::makeJob("tessaryn-demo-qwen", "Say hello.", 8));
  ASSERT_TRUE(eventually([&] { return status().Completed == 1; }));
  EXPECT_GT(status().LastTokensPerSecond, 0);
  // Checked before the stop, so the single withdrawal found below can only come from the cancel.
  EXPECT_THAT(withdrawals(), IsEmpty());

  op_.cancel();
  auto ended = session_.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(core::canceled())) << ended.error().message();
  ASSERT_EQ(withdrawals().size(), 1u);
  // Compares the whole body, so a field added to the withdrawal fails here too.
  EXPECT_EQ(withdrawals()[0], (json{{"execution", "individual"}, {"model", "tessaryn-demo-qwen"}, {"modelReady", false},
                                    {"modelSha256", profiles_[2].Pin.sha256}}));
  // The session has returned, so its server must have stopped listening and its key file must be
  // gone by now, without any further waiting.
  EXPECT_FALSE(answers(argument(started[1], "--port")));
  EXPECT_FALSE(std::filesystem::exists(keys[1]["path"].get<std::string>()));
}

TEST_F(LocalSessionTest, WhenEveryModelFailsTheGPUCheckTheLastErrorIsTheResult) {
  // Here every alias exits during load, unlike exitDuringLoadAliases, which names the ones that
  // do.
  configure({{"exitDuringLoad", true}});
  auto ended = serveLocalModels(op_.ctx, *a_, id_, "Vulkan0", LocalSession{profiles_, policy_});
  ASSERT_FALSE(ended);
  // The message is matched in two pieces because the diagnostic between them is not fixed by this
  // test.
  EXPECT_THAT(ended.error().message(), HasSubstr("Model process exited before becoming ready. Vulkan0: "));
  EXPECT_THAT(ended.error().message(), HasSubstr(". Check GPU memory and the Vulkan driver."));
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(argument(runs()[1], "--alias"), "tessaryn-demo-qwen");
  EXPECT_THAT(coord_->requests("/api/ai/worker/register"), IsEmpty());
}

TEST_F(LocalSessionTest, AFailedDownloadTriesNoSmallerModel) {
  // Removing the first model that fits forces a download. Cutting the origin off its pinned URL
  // leaves the path /models/tessaryn-local-qwen3-8b.gguf, which the coordinator then answers with
  // 404.
  std::filesystem::remove(dir_.path() / profiles_[1].File);
  coord_->on(profiles_[1].Pin.url.substr(coord_->origin().size()),
             [](const fakes::Received&) { return fakes::Reply::error(404, "no such file"); });
  auto ended = serveLocalModels(op_.ctx, *a_, id_, "Vulkan0", LocalSession{profiles_, policy_});
  ASSERT_FALSE(ended);
  // The error's type decides whether a smaller model is tried. A download failure is not a
  // PreparationError, so the session ends although the 1.5B file is in place, and no server is
  // ever started.
  EXPECT_EQ(ended.error().as<PreparationError>(), nullptr);
  EXPECT_THAT(runs(), IsEmpty());
  EXPECT_EQ(status().Phase, "Installing");
}

TEST_F(LocalSessionTest, AStopDuringTheReadinessWaitKillsTheServer) {
  // A 60 s load outlasts the roughly 20 s of readiness attempts, so the cancel is sure to arrive
  // while the session is still waiting.
  configure({{"loadMs", 60000}});
  session_ = std::async(std::launch::async, [&] {
    return serveLocalModel(op_.ctx, *a_, id_, "Vulkan0", false, profiles_[2], policy_);
  });
  ASSERT_TRUE(eventually([&] { return runs().size() == 1 && status().Phase == "Starting model"; }));
  EXPECT_EQ(status().Detail, "Loading Qwen2.5 1.5B on Vulkan0. It stays loaded between requests.");
  std::string port = argument(runs()[0], "--port");
  // The server must be seen listening before the cancel; otherwise the later check that the port
  // is silent would also pass for a server that had never opened it.
  ASSERT_TRUE(eventually([&] { return answers(port); }));
  op_.cancel();
  auto ended = session_.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(core::canceled())) << ended.error().message();
  EXPECT_FALSE(answers(port));
  // The model was never reported ready, so there is nothing to withdraw either.
  EXPECT_THAT(coord_->requests("/api/ai/worker/capabilities"), IsEmpty());
}

TEST_F(LocalSessionTest, TheProofOnlySessionEndsAfterTheCheckWithoutRegistering) {
  // The true argument selects the proof-only session, which returns by itself once the check has
  // passed and so needs no separate thread.
  auto proven = serveLocalModel(op_.ctx, *a_, id_, "Vulkan0", true, profiles_[2], policy_);
  ASSERT_TRUE(proven) << proven.error().message();
  EXPECT_EQ(status().Model, "tessaryn-demo-qwen");
  EXPECT_EQ(status().GPUStatus, "Vulkan0: 29/29 layers offloaded; 1050.25 MiB of model weights on this device");
  EXPECT_EQ(status().Phase, "Checking model");
  EXPECT_THAT(coord_->requests("/api/ai/worker/register"), IsEmpty());
  EXPECT_THAT(coord_->requests("/api/ai/worker/capabilities"), IsEmpty());
  ASSERT_EQ(runs().size(), 1u);
  // Success also has to stop the server, not only failure or a cancel.
  EXPECT_FALSE(answers(argument(runs()[0], "--port")));
}

TEST_F(LocalSessionTest, AnotherNetworkOrNoCoordinatorIsRefusedBeforeAnythingStarts) {
  coord_->configure([](fakes::CoordinatorSettings& s) { s.chainId = 1; });
  // With its file gone, the 8B model would have to be downloaded. That the file is still missing
  // at the end shows the network check comes before the download as well as before the server
  // start.
  std::filesystem::remove(dir_.path() / profiles_[1].File);
  auto ended = serveLocalModels(op_.ctx, *a_, id_, "Vulkan0", LocalSession{profiles_, policy_});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), kWrongNetwork);

  // From here on nothing answers at the coordinator's origin, which must give a different message
  // from a coordinator on the wrong chain.
  coord_->stop();
  ended = serveLocalModel(op_.ctx, *a_, id_, "Vulkan0", false, profiles_[2], policy_);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), kCannotReachNetwork);
  EXPECT_THAT(runs(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / profiles_[1].File));
}

TEST_F(LocalSessionTest, ARejectedReadinessEndsTheSessionAndIsWithdrawnOnce) {
  coord_->configure([](fakes::CoordinatorSettings& s) { s.capabilitiesAccepted = false; });
  auto ended = serveLocalModel(op_.ctx, *a_, id_, "Vulkan0", false, profiles_[2], policy_);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), kReadinessRejected);
  EXPECT_EQ(ended.error().as<PreparationError>(), nullptr);
  EXPECT_EQ(withdrawals().size(), 1u);
  // The two requests are the refused readiness report and the one withdrawal that follows it.
  EXPECT_EQ(coord_->requests("/api/ai/worker/capabilities").size(), 2u);
  // The report refreshed the device list from the runtime's listing.
  ASSERT_NE(status().Devices, nullptr);
  EXPECT_EQ(status().Devices->at(0).Name, "Simulated GPU" + kReading);
}

TEST_F(LocalSessionTest, AReadinessReportProvesHealthAndAFreshMemoryReading) {
  // refreshLocalCapabilities is called directly, without the registration a full session would
  // make first, so the provider is entered in the coordinator by hand.
  coord_->addProvider(kLocalToken, kLocalPayout, "individual");
  testsupport::ScriptedModelServer healthy({{"/health", testsupport::replyJSON({{"status", "ok"}})}});
  testsupport::ScriptedModelServer loading({{"/health", testsupport::replyJSON({{"error", "Loading model"}}, 503)}});
  struct Case {
    std::string name;
    std::string baseURL;
    json config;
    std::string want;  // empty: accepted
  } cases[] = {
      {"accepted", healthy.baseURL(), json::object(), ""},
      {"server still loading", loading.baseURL(), json::object(), kModelNotReady},
      {"server gone", "http://127.0.0.1:1", json::object(), kModelNotReady},
      {"listing fails", healthy.baseURL(), {{"listExitCode", 1}}, kMemoryUnverified},
      {"no memory reading", healthy.baseURL(), {{"listingText", "Available devices:\n  Vulkan0: Simulated GPU\n"}},
       "Collective mode needs at least 4 GiB VRAM and a current free-memory reading. Check the selected GPU and driver."},
  };
  for (const auto& c : cases) {
    configure(c.config);
    // Every case starts with a good reading already in the state. The listing cases must still
    // fail, which shows that the stored reading is not accepted in place of a fresh one.
    setDevice("Simulated GPU" + kReading);
    auto reported = refreshLocalCapabilities(op_.ctx, *a_, id_, "Vulkan0", profiles_[2], c.baseURL,
                                                 std::string(64, 'a'));
    if (c.want.empty()) {
      ASSERT_TRUE(reported) << c.name << ": " << reported.error().message();
      EXPECT_NE(status().Stats, nullptr);
    } else {
      ASSERT_FALSE(reported) << c.name;
      EXPECT_EQ(reported.error().message(), c.want) << c.name;
      EXPECT_FALSE(permanentConnectionFailure(reported.error())) << c.name;
    }
  }
  auto reports = coord_->requests("/api/ai/worker/capabilities");
  // Five cases but one report: a failed health or memory check stops the call before anything is
  // sent to the coordinator.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].json(), (json{{"protocol", 1}, {"runtime", "b10107"}, {"backend", "Vulkan"}, {"device", "Vulkan0"},
                                     {"totalMiB", 8192}, {"freeMiB", 8000}, {"inferencePassed", true},
                                     {"execution", "individual"}, {"modelReady", true}, {"model", "tessaryn-demo-qwen"},
                                     {"modelSha256", profiles_[2].Pin.sha256}}));
}


// Every failure of the GPU check stage lets the next fitting model be tried, and stops the model server
// it started: the larger model's session ends before the smaller one's begins, and nothing is left.
TEST_F(LocalSessionTest, EachGPUCheckFailureTriesTheNextModelAndStopsItsServer) {
  const std::string suffixLoad = ". Check GPU memory and the Vulkan driver.";
  const std::string suffixOffload =
      ". Try Detect GPUs and select the intended card. If this persists, share this diagnostic and your GPU model.";
  struct Case {
    std::string label;
    json config;
    std::function<void(SessionPolicy&)> policy;  // scales the waits the failure runs through
    bool runnable;                               // false: the model server's program cannot be started
    std::string prefix, suffix;                  // of the error's text; an empty suffix: the whole text
  };
  // Each case breaks a different step of the check: startup, layer offload, the device holding the
  // weights, the test answer, and launching the program. The offload cases shorten offloadWait to
  // 200 ms, because their server never reports the expected result and the full wait would run out
  // for both models.
  const std::vector<Case> cases = {
      // Long enough for the fake to start and record its run before it is given up on, even when built
      // with ThreadSanitizer, whose start alone takes about 200 ms.
      {"never healthy", {{"loadMs", 60000}}, [](SessionPolicy& p) {
         // Three attempts 300 ms apart give up after about 900 ms, against a load time of 60 s.
         p.readinessAttempts = 3;
         p.readinessInterval = 300ms;
       },
       true, "Model startup timed out. Vulkan0: ", suffixLoad},
      {"partial offload", {{"offloaded", 20}}, [](SessionPolicy& p) { p.offloadWait = 200ms; }, true,
       "GPU verification failed. Vulkan0: ", suffixOffload},
      {"weights on another device", {{"weightsDevice", "Vulkan1"}}, [](SessionPolicy& p) { p.offloadWait = 200ms; },
       true, "GPU verification failed. Vulkan0: ", suffixOffload},
      {"broken answer", {{"malformedStream", true}}, [](SessionPolicy&) {}, true, kInferenceCheckFailed, ""},
      {"not runnable", json::object(), [](SessionPolicy&) {}, false, kCannotStartModel, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The record is appended to across runs, so it is cleared to let runs() count only this case's
    // servers.
    std::filesystem::remove(dir_.path() / "runs.jsonl");
    configure(c.config);
    setRunnable(c.runnable);
    // A copy for each case, so shortened waits do not carry over into the next one.
    SessionPolicy policy = policy_;
    c.policy(policy);
    // The coordinator keeps requests from all cases, so the count is compared with its value
    // before this one.
    const auto checksBefore = coord_->requests("/api/ai/status").size();

    auto ended = serveLocalModels(op_.ctx, *a_, id_, "Vulkan0", LocalSession{profiles_, policy});
    ASSERT_FALSE(ended);
    if (c.suffix.empty()) {
      EXPECT_EQ(ended.error().message(), c.prefix);
    } else {
      EXPECT_THAT(ended.error().message(), ::testing::StartsWith(c.prefix));
      EXPECT_THAT(ended.error().message(), ::testing::EndsWith(c.suffix));
    }
    // This type is what lets the next model be tried, in contrast to the download and readiness
    // failures tested above.
    EXPECT_NE(ended.error().as<PreparationError>(), nullptr) << "a failure of the GPU check stage";
    // Both fitting models had their session, the larger first.
    EXPECT_EQ(coord_->requests("/api/ai/status").size(), checksBefore + 2);
    auto started = runs();
    // A program that cannot be started leaves no record, so zero runs are expected there. The two
    // network checks above still prove that both models were attempted.
    ASSERT_EQ(started.size(), c.runnable ? 2u : 0u);
    for (const auto& args : started) EXPECT_FALSE(answers(argument(args, "--port"))) << argument(args, "--alias");
    if (c.runnable) {
      EXPECT_EQ(argument(started[0], "--alias"), "tessaryn-local-qwen3-8b");
      EXPECT_EQ(argument(started[1], "--alias"), "tessaryn-demo-qwen");
    }
  }
  // Holds over all five cases together: no model that failed its check was registered or reported,
  // not even as a withdrawal.
  EXPECT_THAT(coord_->requests("/api/ai/worker/register"), IsEmpty());
  EXPECT_THAT(coord_->requests("/api/ai/worker/capabilities"), IsEmpty());
}

}  // namespace
}  // namespace provider
