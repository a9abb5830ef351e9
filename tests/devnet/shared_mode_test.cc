// The shared mode from Start to served stage requests and a clean stop, through the devnet provider.
#include <gtest/gtest.h>

#include "support/devnet.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(DevnetSharedMode, StartServesStageRequestsAndStopsCleanly) {
  testsupport::DevnetRun devnet;
  ASSERT_TRUE(devnet.started()) << devnet.console();
  EXPECT_EQ(devnet.post("/api/start", R"({"payout":"0x00000000000000000000000000000000000000a1","mode":"shared"})"),
            R"({"ok":true})");

  auto sharing = devnet.waitStatus([](const json& s) { return s["phase"] == "Sharing model" || s["phase"] == "Error"; });
  ASSERT_EQ(sharing["phase"], "Sharing model") << sharing.dump();
  EXPECT_EQ(sharing["execution"], "shared");
  EXPECT_EQ(sharing["model"], "tessaryn-shared-qwen3-32b");
  EXPECT_EQ(sharing["gpuStatus"], "Assigned stage passed real inference with full GPU offload; no CPU fallback.");
  EXPECT_EQ(sharing["resident"]["downloadedBytes"], sharing["resident"]["totalBytes"]);
  EXPECT_EQ(devnet.childProcesses(), 1) << "the stage runtime runs";

  // The devnet's coordinator opens a forward session every few seconds.
  auto computing = devnet.waitStatus([](const json& s) { return s["phase"] == "Computing"; }, 30s, 20ms);
  EXPECT_EQ(computing["phase"], "Computing");
  EXPECT_EQ(computing["resident"]["state"], "computing");

  EXPECT_EQ(devnet.post("/api/stop", "{}"), R"({"ok":true})");
  auto stopped = devnet.waitStatus([](const json& s) { return s["busy"] == false; }, 30s);
  EXPECT_EQ(stopped["phase"], "Stopped");
  EXPECT_EQ(stopped["detail"], "Ready when you are.");
  EXPECT_EQ(devnet.childProcesses(), 0) << "no stage runtime is left";
  EXPECT_EQ(devnet.interrupt(), 0);
}

}  // namespace
