// The individual and the collective mode end to end with the real llama.cpp tools of the pinned release:
// the local network "realnet" (scripts/test-real-runtime.sh builds it) packs the real llama-server and
// ggml-rpc-server into its runtime archive and pins a tiny random-weight llama model, so the provider
// installs, detects, proves, serves and tunnels exactly as it would on a user's machine, against the fake
// coordinator. Without such a build every test here is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/devnet.h"
#include "support/process_util.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The devnet.json in the realnet folder next to the binaries' directory stands for the whole
// build; nothing else of it is looked at here.
bool realnetBuilt() { return std::filesystem::exists(testsupport::binDir().parent_path() / "realnet" / "devnet.json"); }

// A macro because GTEST_SKIP returns from the function it is written in: inside a helper it would
// leave only the helper, and the test body would run on.
#define SKIP_WITHOUT_REAL_TOOLS()                                                                                   \
  if (!realnetBuilt()) GTEST_SKIP() << "no real llama.cpp build was given: run scripts/test-real-runtime.sh LLAMA_SRC " \
                                       "to build the pinned release's tools and test against them"

// The list is captured by value, since the returned predicate outlives this call. A status without
// a phase reads as an empty string.
auto phaseIn(std::vector<std::string> phases) {
  return [phases](const json& s) { return std::find(phases.begin(), phases.end(), s.value("phase", "")) != phases.end(); };
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(RealRuntime, IndividualModeInstallsProvesAndServesJobsWithPartialAnswers) {
  SKIP_WITHOUT_REAL_TOOLS();
  testsupport::DevnetRun net("realnet");
  ASSERT_TRUE(net.started()) << net.console();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(net.post("/api/start", R"({"payout":"0x00000000000000000000000000000000000000e1","mode":"individual"})"),
            R"({"ok":true})");

  // Install from the pinned archive, detection, model start, offload proof, inference check, registration.
  json serving = net.waitStatus(phaseIn({"Serving", "Computing", "Error"}), 600s, 200ms);
  // Error is among the awaited phases so that a failed start ends the wait early; this check then
  // tells it from success. Computing also counts, as a job may begin between two polls.
  ASSERT_TRUE(phaseIn({"Serving", "Computing"})(serving)) << serving.dump() << "\n" << net.console();
  const double toServing = secondsSince(started);
  EXPECT_EQ(serving["execution"], "individual");
  // The back-reference demands equal layer counts: 3/3 matches, 2/3 does not. regex_match must
  // cover the whole text, so extra words fail too.
  EXPECT_TRUE(std::regex_match(serving.value("gpuStatus", ""),
                               std::regex(R"(Vulkan0: ([0-9]+)/\1 layers offloaded; [0-9.]+ MiB of model weights on this device)")))
      << serving.dump();
  EXPECT_EQ(net.childProcesses(), 1) << "the model server runs";

  // The demo coordinator offers a job every few seconds, long enough for partial answers.
  const std::regex partial(R"(job .* partial answer of [0-9]+ bytes)");
  json served = net.waitStatus([](const json& s) { return s.value("completed", 0) >= 2 || s.value("phase", "") == "Error"; }, 300s, 500ms);
  EXPECT_GE(served.value("completed", 0), 2) << served.dump() << "\n" << net.console();
  // The default of -1 makes a status without the counter fail, where 0 would let it pass.
  EXPECT_EQ(served.value("failed", -1), 0);
  // Searched from the first console line, because the jobs counted above are already complete; a
  // short wait is therefore enough.
  EXPECT_TRUE(net.waitLine(partial, 0, 1s)) << "no partial answer reached the coordinator";
  const double tokensPerSecond = served.value("lastTokensPerSecond", 0.0);
  EXPECT_GT(tokensPerSecond, 0);
  std::cout << "[ figures  ] Start to \"Serving\": " << toServing << " s; tokens per second of the last job: " << tokensPerSecond
            << "\n";

  ASSERT_EQ(net.post("/api/stop", "{}"), R"({"ok":true})");
  // A missing busy field counts as true, so the wait goes on until the status says outright that
  // nothing is busy; only then is the phase compared.
  EXPECT_EQ(net.waitStatus([](const json& s) { return s.value("busy", true) == false; }, 60s).value("phase", ""), "Stopped");
  // Counted before the interrupt, so that Stop must have ended the model server and not the exit
  // of the program.
  EXPECT_EQ(net.childProcesses(), 0) << "no model server is left";
  EXPECT_EQ(net.interrupt(), 0);
  EXPECT_EQ(net.childProcesses(), 0);
}

TEST(RealRuntime, CollectiveModeTunnelsTheRealRpcServerAndServesTheSecondSessionFromTheCache) {
  SKIP_WITHOUT_REAL_TOOLS();
  testsupport::DevnetRun net("realnet");
  ASSERT_TRUE(net.started()) << net.console();
  const std::string start = json{{"payout", "0x00000000000000000000000000000000000000e2"}, {"mode", "collective"}, {"cacheGiB", 1}}.dump();
  const std::regex loaded(R"(tunnel: loaded ([0-9]+) tensors, ([0-9]+) of them from the provider's cache)");
  const std::regex readBack(R"(tunnel: read back (\S+): (equal|different))");

  std::vector<int> fromCache;
  // Both sessions use one DevnetRun and the same start body, so what the first leaves in the cache
  // can serve the second.
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE("session " + std::to_string(session + 1));
    // Taken before Start so that the searches below pass over earlier output; otherwise the second
    // session could match the first one's lines and record its cache count again.
    const std::size_t mark = net.lineCount();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(net.post("/api/start", start), R"({"ok":true})");
    json sharing = net.waitStatus(phaseIn({"Sharing GPU", "Error"}), 600s, 200ms);
    ASSERT_EQ(sharing.value("phase", ""), "Sharing GPU") << sharing.dump() << "\n" << net.console();
    std::cout << "[ figures  ] session " << session + 1 << ": Start to \"Sharing GPU\": " << secondsSince(started) << " s\n";
    EXPECT_EQ(net.childProcesses(), 1) << "the RPC server runs";

    auto line = net.waitLine(loaded, mark);
    ASSERT_TRUE(line) << "the coordinator loaded no tensors through the tunnel\n" << net.console();
    // Group 1 is the total and group 2 the cached share: 20 tensors with 5 from the cache give 20
    // here and add 5 to fromCache.
    EXPECT_GT(std::stoi(line->groups[1]), 0);
    fromCache.push_back(std::stoi(line->groups[2]));
    auto check = net.waitLine(readBack, mark, 60s);
    ASSERT_TRUE(check) << net.console();
    EXPECT_EQ(check->groups[2], "equal") << "the RPC server holds other bytes than were sent for " << check->groups[1];

    ASSERT_EQ(net.post("/api/stop", "{}"), R"({"ok":true})");
    EXPECT_EQ(net.waitStatus(phaseIn({"Stopped"}), 60s, 200ms).value("phase", ""), "Stopped");
    EXPECT_EQ(net.childProcesses(), 0) << "the RPC server ends with the session";
  }
  ASSERT_EQ(fromCache.size(), 2u);
  EXPECT_EQ(fromCache[0], 0) << "a fresh cache holds nothing";
  EXPECT_GT(fromCache[1], 0) << "the second session's uploads come from the provider's cache";
  EXPECT_EQ(net.interrupt(), 0);
  EXPECT_EQ(net.childProcesses(), 0);
}

}  // namespace
