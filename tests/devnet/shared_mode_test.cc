// The shared mode from Start to served stage requests and a clean stop, through the devnet provider.
#include <gtest/gtest.h>

#include <regex>

#include "support/devnet.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(DevnetSharedMode, StartServesStageRequestsAndStopsCleanly) {
  testsupport::DevnetRun devnet;
  ASSERT_TRUE(devnet.started()) << devnet.console();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(devnet.post("/api/start", R"({"payout":"0x00000000000000000000000000000000000000a1","mode":"shared"})"),
            R"({"ok":true})");

  auto sharing = devnet.waitStatus([](const json& s) { return s["phase"] == "Sharing model" || s["phase"] == "Error"; });
  ASSERT_EQ(sharing["phase"], "Sharing model") << sharing.dump();
  devnet.reportStart("shared", "Sharing model", started);
  EXPECT_EQ(sharing["execution"], "shared");
  EXPECT_EQ(sharing["model"], "tessaryn-shared-qwen3-32b");
  EXPECT_EQ(sharing["gpuStatus"], "Assigned stage passed real inference with full GPU offload; no CPU fallback.");
  EXPECT_EQ(sharing["resident"]["downloadedBytes"], sharing["resident"]["totalBytes"]);
  EXPECT_EQ(devnet.childProcesses(), 1) << "the stage runtime runs";

  // The devnet's coordinator opens a forward session every few seconds; the stage answers its steps.
  std::size_t mark = devnet.lineCount();
  auto computing = devnet.waitStatus([](const json& s) { return s["phase"] == "Computing"; }, 30s, 20ms);
  EXPECT_EQ(computing["phase"], "Computing");
  EXPECT_EQ(computing["resident"]["state"], "computing");
  EXPECT_TRUE(devnet.waitLine(std::regex(R"(stage link .*: forward traffic, session .* reached position [1-9])"), mark, 30s))
      << devnet.console();

  EXPECT_EQ(devnet.post("/api/stop", "{}"), R"({"ok":true})");
  auto stopped = devnet.waitStatus([](const json& s) { return s["busy"] == false; }, 30s);
  EXPECT_EQ(stopped["phase"], "Stopped");
  EXPECT_EQ(stopped["detail"], "Ready when you are.");
  EXPECT_EQ(devnet.childProcesses(), 0) << "no stage runtime is left";
  EXPECT_EQ(devnet.interrupt(), 0);
}

// A user ends the program while it serves: Ctrl+C ends it the orderly way, and an abrupt end (a closed
// console window, a crash, the task manager) ends it without any handler; neither leaves a child.
TEST(DevnetSharedMode, EndingTheProgramWhileServingLeavesNoChild) {
  for (bool abrupt : {false, true}) {
    SCOPED_TRACE(abrupt ? "abrupt end" : "Ctrl+C");
    testsupport::DevnetRun devnet;
    ASSERT_TRUE(devnet.started()) << devnet.console();
    ASSERT_EQ(devnet.post("/api/start", R"({"payout":"0x00000000000000000000000000000000000000a1","mode":"shared"})"),
              R"({"ok":true})");
    auto sharing = devnet.waitStatus([](const json& s) { return s["phase"] == "Sharing model" || s["phase"] == "Error"; });
    ASSERT_EQ(sharing["phase"], "Sharing model") << sharing.dump();
    ASSERT_EQ(devnet.childProcesses(), 1) << "the stage runtime runs";
    if (abrupt) {
      devnet.killProvider();
    } else {
      EXPECT_EQ(devnet.interrupt(), 0);
    }
    EXPECT_TRUE(devnet.noChildProcessWithin(15s)) << devnet.childProcesses() << " left";
  }
}

}  // namespace
