// The collective mode through the devnet: the provider built against the devnet's release data, started
// and stopped from its control API as the page does, with the demo coordinator loading tensors through
// the tunnel.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "support/devnet.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCollectivePayout = "0x00000000000000000000000000000000000000c3";

// Runs two start/stop rounds against one devnet and keeps each round's cached-tensor count. The
// first must take nothing from the cache and the second must take something, so what the first
// round uploaded has to outlast its stop.
TEST(CollectiveDevnet, StartSharesTheGPUAndTheSecondSessionLoadsTensorsFromTheCache) {
  testsupport::DevnetRun devnet;
  ASSERT_TRUE(devnet.started()) << devnet.console();
  // The returned predicate holds its own copy of the phases, so it stays valid after the temporary
  // list is gone. A status without a phase reads as "" and simply does not match.
  auto phaseIn = [](std::vector<std::string> phases) {
    return [phases](const nlohmann::json& s) {
      return std::find(phases.begin(), phases.end(), s.value("phase", "")) != phases.end();
    };
  };
  const std::string start = nlohmann::json{{"payout", kCollectivePayout}, {"device", ""}, {"mode", "collective"}, {"cacheGiB", 1}}.dump();
  // For "loaded 12 tensors, 5 of them from the provider's cache", group 1 is 12 and group 2 is 5.
  const std::regex loaded(R"(tunnel: loaded ([0-9]+) tensors, ([0-9]+) of them from the provider's cache)");

  std::vector<int> fromCache;
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE("session " + std::to_string(session + 1));
    // Taken before the start request, so the wait below looks for this session's load line and not
    // the one the first session left behind.
    std::size_t mark = devnet.lineCount();
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(devnet.post("/api/start", start), R"({"ok":true})");
    // Waiting for "Error" as well ends the wait early on a failed start, and the assertion then
    // prints that status.
    auto status = devnet.waitStatus(phaseIn({"Sharing GPU", "Error"}), 180s, 200ms);
    ASSERT_EQ(status.value("phase", ""), "Sharing GPU") << status.dump();
    devnet.reportStart(session == 0 ? "collective" : "collective (second session)", "Sharing GPU", started);
    auto line = devnet.waitLine(loaded, mark);
    ASSERT_TRUE(line) << "the coordinator loaded no tensors through the tunnel";
    EXPECT_GT(std::stoi(line->groups[1]), 0);
    fromCache.push_back(std::stoi(line->groups[2]));
    if (session == 1) {
      // The next report publishes the cache's figures.
      auto s = devnet.waitStatus(
          [](const nlohmann::json& st) { return st.contains("weightCache") && st["weightCache"].value("hits", 0) > 0; },
          60s, 500ms);
      EXPECT_GT(s["weightCache"].value("hits", 0), 0) << s.dump();
    }
    // The session must be fully stopped before the loop posts the next start.
    devnet.post("/api/stop", "{}");
    EXPECT_EQ(devnet.waitStatus(phaseIn({"Stopped"}), 60s, 200ms).value("phase", ""), "Stopped");
    EXPECT_EQ(devnet.childProcesses(), 0) << "the RPC server ends with the session";
  }
  ASSERT_EQ(fromCache.size(), 2u);
  EXPECT_EQ(fromCache[0], 0) << "a fresh cache holds nothing";
  EXPECT_GT(fromCache[1], 0) << "the second session's uploads come from the disk cache";
}

}  // namespace
