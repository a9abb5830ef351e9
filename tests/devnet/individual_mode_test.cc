// The individual mode from Start to served jobs and a clean Stop: the devnet provider binary against the
// devnet's demo coordinator, with the fake llama-server from the devnet's runtime archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fakes/coordinator/demo.h"
#include "fakes/coordinator/fake_coordinator.h"
#include "platform/process.h"
#include "support/devnet.h"
#include "support/http_client.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::IsEmpty;

const std::string kIndividualPayout = "0x00000000000000000000000000000000000000c6";

// A sibling of the binaries' folder: with binDir() at /build/bin this gives /build/devnet.
std::filesystem::path devnetDir() { return testsupport::binDir().parent_path() / "devnet"; }

// Processes running a program from under `folder`.
std::vector<pid_t> processesFrom(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  // With the error code passed in, a /proc that cannot be opened gives an empty loop instead of an
  // exception, and so an empty result.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    // Only all-digit names are process IDs; entries such as "self" or "meminfo" are passed over,
    // which also keeps the std::stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    // Reading the link fails for a process that has just ended or belongs to another user. Such
    // entries are skipped, so the result covers only processes this user may inspect.
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
    if (!linkError && exe.string().starts_with(folder.string())) found.push_back(std::stoi(name));
  }
  return found;
}

// Through the devnet program, as a user runs it, on either system: Start, a job's result delivered, Stop.
TEST(IndividualDevnetTest, StartDeliversAJobResultAndStopLeavesNoServer) {
  testsupport::DevnetRun devnet;
  ASSERT_TRUE(devnet.started()) << devnet.console();
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(devnet.post("/api/start", json{{"payout", kIndividualPayout}, {"device", ""}, {"mode", "individual"}}.dump()),
            R"({"ok":true})");
  // "Computing" counts as served too, because a job may begin between two polls and "Serving"
  // would then be missed. "Error" ends the wait at once instead of using up the 180 seconds.
  auto serving = devnet.waitStatus(
      [](const json& s) { return s["phase"] == "Serving" || s["phase"] == "Computing" || s["phase"] == "Error"; }, 180s, 200ms);
  ASSERT_NE(serving["phase"], "Error") << serving.dump();
  devnet.reportStart("individual", serving["phase"], started);
  EXPECT_EQ(serving["model"], "tessaryn-demo-qwen");
  EXPECT_EQ(devnet.childProcesses(), 1) << "llama-server runs";
  // A result counts as completed once the coordinator has accepted its delivery.
  auto served = devnet.waitStatus([](const json& s) { return s.value("completed", 0) >= 1 || s["phase"] == "Error"; }, 90s, 200ms);
  EXPECT_GE(served.value("completed", 0), 1) << served.dump();
  EXPECT_EQ(served["failed"], 0);
  EXPECT_EQ(devnet.post("/api/stop", "{}"), R"({"ok":true})");
  // Waits on the busy flag and checks the phase afterwards, so a stop that ends in another phase
  // is reported as a mismatch.
  EXPECT_EQ(devnet.waitStatus([](const json& s) { return s["busy"] == false; }, 30s)["phase"], "Stopped");
  EXPECT_TRUE(devnet.noChildProcessWithin(10s)) << "llama-server is left";
  EXPECT_EQ(devnet.interrupt(), 0);
}

// Against a coordinator in this process, whose records show what the provider sent; the Linux program.
TEST(IndividualDevnetTest, StartServesDevnetJobsAndStopLeavesNoServer) {
  if (std::getenv("TESSARYN_DEVNET_DIR") != nullptr) GTEST_SKIP() << "runs the native devnet provider";
  auto data = fakes::loadDevnetData(devnetDir() / "devnet.json");
  ASSERT_TRUE(data) << data.error().message();
  fakes::FakeCoordinator::Options options;
  // The devnet provider is built for this port.
  options.port = data->port;
  auto coord = fakes::FakeCoordinator::start(options);
  ASSERT_TRUE(coord) << coord.error().message() << " (is a devnet running?)";
  // Declared after the coordinator it is given, so it is destroyed first.
  fakes::Demo demo(**coord, *data, fakes::DemoPolicy{.jobEvery = 1s});

  // A fresh home keeps this run's files apart from the user's own and gives the runtime folder a
  // path that no other provider uses, which the process counts below depend on.
  testsupport::TempDir home;
  platform::ProcessSpec spec;
  spec.program = testsupport::binDir() / "tessaryn-provider-devnet";
  spec.environment = std::vector<std::string>{"HOME=" + home.path().string(), "TESSARYN_NO_BROWSER=1", "PATH=/usr/bin:/bin",
                                              "TESSARYN_DEVNET=1", "TESSARYN_DEVNET_GPU=Simulated GPU"};
  spec.out = platform::Stdio::pipe;
  auto proc = platform::startProcess(spec);
  ASSERT_TRUE(proc) << proc.error().message();
  auto out = (*proc)->takeStdout();
  std::string host, token;
  // Group 1 is the loopback host with its port, group 2 the 64-digit hex token. The token stands
  // in the URL's fragment, which HTTP clients do not send, so the test passes it as a bearer
  // header instead.
  static const std::regex urlLine(R"(^Private local control panel: http://(127\.0\.0\.1:[0-9]+)/#([0-9a-f]{64})$)");
  // Up to ten lines are read, so other output may come before the URL line. The loop ends at the
  // first match, and both groups are copied into strings while the line they point into still
  // exists.
  for (int i = 0; i < 10 && host.empty(); ++i) {
    std::smatch m;
    std::string line = testsupport::readLine(out);
    if (std::regex_match(line, m, urlLine)) {
      host = m[1];
      token = m[2];
    }
  }
  ASSERT_FALSE(host.empty());
  const std::vector<std::string> auth = {"Authorization: Bearer " + token, "Content-Type: application/json"};
  auto status = [&] { return json::parse(testsupport::httpRequest("GET", "http://" + host + "/api/status", auth).body); };
  // Polls every 100 ms and returns the first status that meets the condition. An "Error" phase or
  // the time limit records a failure that does not stop the test, and the last status seen is
  // returned, so the checks after it still run. The condition is tried before the "Error" check,
  // so a condition that accepts "Error" would succeed.
  auto waitFor = [&](auto condition, std::chrono::seconds limit) {
    json last;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      last = status();
      if (condition(last)) return last;
      if (last["phase"] == "Error") break;
    }
    ADD_FAILURE() << "last status: " << last.dump();
    return last;
  };

  auto started = testsupport::httpRequest("POST", "http://" + host + "/api/start", auth,
                                          json{{"payout", kIndividualPayout}, {"device", ""}, {"mode", "individual"}}.dump());
  ASSERT_EQ(started.status, 200) << started.body;

  // Serving, or already computing the first of the demo's jobs.
  json serving = waitFor([](const json& s) { return s["phase"] == "Serving" || s["phase"] == "Computing"; }, 120s);
  EXPECT_EQ(serving["execution"], "individual");
  EXPECT_EQ(serving["model"], "tessaryn-demo-qwen");
  EXPECT_EQ(serving["gpuStatus"], "Vulkan0: 29/29 layers offloaded; 1050.25 MiB of model weights on this device");
  // Lies under the temporary HOME handed to the provider; the server is looked for by this path,
  // not by its name.
  const auto runtime = home.path() / ".cache" / "Tessaryn" / "Provider-v0.2" / "runtime";
  EXPECT_EQ(processesFrom(runtime).size(), 1u);

  // The count comes from the provider's own status; the coordinator's records below confirm it
  // from the receiving side.
  json served = waitFor([](const json& s) { return s["completed"].get<int64_t>() >= 1; }, 60s);
  EXPECT_GT(served["lastTokensPerSecond"].get<double>(), 0);
  EXPECT_EQ(served["failed"], 0);
  EXPECT_FALSE((*coord)->requests("/api/ai/worker/partial").empty());
  auto finishes = (*coord)->requests("/api/ai/worker/finish");
  // Must end the test when it fails, since the next line reads the first element.
  ASSERT_FALSE(finishes.empty());
  EXPECT_EQ(finishes[0].json()["answer"], "Hello from the simulated GPU on your local Tessaryn devnet.");

  ASSERT_EQ(testsupport::httpRequest("POST", "http://" + host + "/api/stop", auth, "{}").status, 200);
  // Both conditions are needed: the process check that follows does not wait, so the server has to
  // be gone by the time the provider reports itself stopped and no longer busy.
  json stopped = waitFor([](const json& s) { return s["phase"] == "Stopped" && s["busy"] == false; }, 30s);
  EXPECT_THAT(processesFrom(runtime), IsEmpty());
  // The readiness was withdrawn on the way out.
  auto reports = (*coord)->requests("/api/ai/worker/capabilities");
  ASSERT_FALSE(reports.empty());
  // Only the last report matters here, as earlier ones may have announced the model as ready.
  EXPECT_EQ(reports.back().json()["modelReady"], false);

  ::kill((*proc)->pid(), SIGINT);
  // An exit code of 0 shows that the provider handled the SIGINT and ended in order.
  EXPECT_EQ((*proc)->wait().code, 0);
  // Checked after the provider has exited, so requests sent while stopping and shutting down are
  // covered too.
  EXPECT_THAT((*coord)->violations(), IsEmpty());
}

}  // namespace
