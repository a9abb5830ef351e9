// Asking the coordinator for a stage: waiting, outages and refusals, against the fake coordinator and
// the fake runtime's device listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fakes/coordinator/fake_coordinator.h"
#include "provider/app/app.h"
#include "provider/coordinator/identity.h"
#include "provider/modes/shared/stage_assignment.h"
#include "provider/gpu/tools.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs allocateStage() directly against a coordinator that already knows the provider. A test
// changes the coordinator's replies and then checks the result, the number of requests and the
// State left in the App.
class ResidentAllocation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakes::FakeCoordinator::start();
    ASSERT_TRUE(started);
    coordinator = std::move(*started);
    id.token = std::string(64, 'c');
    id.payout = "0x" + std::string(40, 'b');
    coordinator->addProvider(id.token, id.payout);
    // The device listing runs the runtime's model server from the data folder.
    fs::create_directories(dir.path() / "runtime");
    fs::copy_file(testsupport::binDir() / kLlamaServerExe, dir.path() / "runtime" / kLlamaServerExe);
    a = std::make_unique<App>(dir.path(), std::string(64, 's'), "127.0.0.1:1", coordinator->origin());
    gpu = {"Vulkan0", "Simulated GPU (12288 MiB, 11000 MiB free)"};
    // Asking every 20 ms fits about 15 requests into the 300 ms grace. The 30 that the waiting
    // test demands take at least 29 × 20 = 580 ms, well past it.
    policy.allocationInterval = 20ms;
    policy.contactGrace = 300ms;
  }

  core::Result<void> allocate(const core::Context& ctx) { return allocateStage(ctx, *a, id, gpu, policy); }
  State snapshot() {
    return a->withState([](const State& s) { return s; });
  }

  std::unique_ptr<fakes::FakeCoordinator> coordinator;
  testsupport::TempDir dir;
  Identity id;
  Device gpu;
  SharedPolicy policy;
  // Declared last and therefore destroyed first, while the folder and the coordinator it was built
  // with still exist.
  std::unique_ptr<App> a;
};

TEST_F(ResidentAllocation, WaitingGoesOnWithoutATimeLimit) {
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // Written by the other thread and read only after join(), which makes the plain variable
  // sufficient without a lock.
  core::Result<void> result;
  std::jthread run([&] { result = allocate(ctx); });
  // Far more requests than the grace would allow if waiting counted as an outage.
  ASSERT_TRUE(coordinator->waitForRequests("/api/ai/worker/shared", 30, 30s));
  State waiting = snapshot();
  EXPECT_EQ(waiting.Phase, "Waiting for stage");
  EXPECT_EQ(waiting.Detail,
            "Connected. Waiting for a compatible part of the shared Qwen3 32B model; no inference reward accrues while "
            "waiting.");
  // Each report carries the fresh listing's reading.
  auto reports = coordinator->requests("/api/ai/worker/shared");
  EXPECT_NE(reports.back().body.find(R"("freeMiB":11000)"), std::string::npos) << reports.back().body;
  // Waiting has no end of its own, so the cancel must come before the join or the join would not
  // return.
  cancel();
  run.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(core::canceled()));
}

TEST_F(ResidentAllocation, AnOutageEndsItOnceTheGraceHasPassed) {
  // on() answers every request this way, so the outage lasts until the grace runs out.
  coordinator->on("/api/ai/worker/shared", [](const fakes::Received&) { return fakes::Reply::error(503, "busy"); });
  auto started = core::Clock::now();
  auto result = allocate(core::Context::background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Shared-model allocation stayed unavailable. Start retries with your saved identity.");
  // Only the lower bound is checked: giving up early would be wrong, while a slow machine may take
  // longer.
  EXPECT_GE(core::Clock::now() - started, policy.contactGrace);
  // The message of the last retry stays in the State; the final error is handed back only as the
  // result.
  EXPECT_EQ(snapshot().Detail, "Reconnecting to shared-model allocation. Your saved identity is unchanged.");
}

TEST_F(ResidentAllocation, RefusalsEndItAtOnce) {
  struct Case {
    int status;
    std::string message;
  } cases[] = {
      {404, "Shared-model coordinator rejected the request (HTTP 404)"},
      {409, "Previous work still reserves this provider. Finish that work before changing contribution mode."},
      {403, "Shared contribution authorization was rejected. Your saved identity was kept."},
  };
  for (const auto& c : cases) {
    // once() scripts a single reply. If the refusal were retried, the next request would get the
    // coordinator's normal answer and the call would go on waiting.
    coordinator->once("/api/ai/worker/shared", fakes::Reply::error(c.status, "no"));
    // The coordinator keeps the requests of earlier cases, so each case compares with its own
    // starting count. One more request means no retry, unlike the 503 above.
    auto before = coordinator->requests("/api/ai/worker/shared").size();
    auto result = allocate(core::Context::background());
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(coordinator->requests("/api/ai/worker/shared").size(), before + 1);
  }
}

TEST_F(ResidentAllocation, AnAssignmentOutsideThePinnedReleaseIsRefused) {
  // Setting assignStage makes the coordinator hand out a stage instead of leaving the provider
  // waiting, so the refusal can come only from the client's comparison of the digest.
  coordinator->configure([](fakes::CoordinatorSettings& s) {
    s.assignStage = 0;
    s.sharedModelSha256 = std::string(64, 'f');  // not the release's digest
  });
  auto result = allocate(core::Context::background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "The shared-model assignment does not match this release. Update the official client.");
}

}  // namespace
}  // namespace provider
