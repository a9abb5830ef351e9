// Running an assigned stage: the stage download, the runtime launched from it, the assignment checks and
// the stage link, against the fake coordinator and the fake stage runtime installed beside a stand-in
// provider installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/sha256.h"
#include "fakes/coordinator/fake_coordinator.h"
#include "fakes/coordinator/files.h"
#include "integration/residentclient/fake_stage.h"
#include "provider/app/app.h"
#include "provider/coordinator/identity.h"
#include "provider/modes/shared/stage_assignment.h"
#include "provider/gpu/tools.h"
#include "residentclient/profiles.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::IsEmpty;

// The file the test release data pins as stage 0, in the fake runtime's format.
fs::path fakeStageFile() { return residentclient::fakestage::fakeStageFile(0); }

class ResidentStage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakes::FakeCoordinator::start();
    ASSERT_TRUE(started);
    coordinator = std::move(*started);
    id.token = std::string(64, 'c');
    id.payout = "0x" + std::string(40, 'b');
    workerID = coordinator->addProvider(id.token, id.payout);
    const auto& release = residentclient::pinned();
    stage = *residentclient::pinnedStage(0);
    coordinator->configure([&](fakes::CoordinatorSettings& s) {
      s.assignStage = 0;
      s.sharedModelSha256 = release.modelSHA256;
      s.stageCoordinatorUrl = release.coordinator;  // what the release pins, so that the assignment passes
      s.stageSha256 = {stage.SHA256};
    });
    coordinator->mount("/ai/shared/weights/", fakes::serveFiles({{stagePath(), fakeStageFile()}}));

    // The device listing runs the runtime's model server from the data folder.
    fs::create_directories(dir.path() / "runtime");
    fs::copy_file(testsupport::binDir() / kLlamaServerExe, dir.path() / "runtime" / kLlamaServerExe);
    // The stage runtime released beside the stand-in installation, pinned as it is.
    fs::create_directories(installation.path() / "shared-runtime");
    fs::copy_file(testsupport::binDir() / kStageRuntimeExe, runtimePath());
    std::string runtime = testsupport::readFile(runtimePath());

    a = std::make_unique<App>(dir.path(), std::string(64, 's'), "127.0.0.1:1", coordinator->origin());
    a->withState([&](State& s) { s.ProviderID = workerID; });
    gpu = {"Vulkan0", "Simulated GPU (12288 MiB, 11000 MiB free)"};
    policy.allocationInterval = 20ms;
    policy.contactGrace = 2s;
    policy.checkInterval = 50ms;
    policy.worker.reconnectBase = 20ms;
    policy.worker.backoffCap = 100ms;
    policy.worker.welcomeWait = 1s;
    policy.runtime = StageRuntimeSource{
        installation.path(),
        Artifact{coordinator->origin() + "/ai/downloads/shared/windows-runtime", core::sha256Hex(runtime),
                 static_cast<int64_t>(runtime.size())}};
    policy.stage = StageFileSource{coordinator->origin(), coordinator->wsOrigin() + "/api/ai/shared"};
  }
  void TearDown() override {
    run.cancel();
    if (runner.joinable()) runner.join();
    EXPECT_THAT(coordinator->violations(), IsEmpty());
  }

  std::string stagePath() const { return "/ai/shared/weights/" + stage.SHA256 + ".gguf"; }
  std::string linkPath() const { return "/api/ai/shared/worker/" + workerID; }
  fs::path runtimePath() const { return installation.path() / "shared-runtime" / kStageRuntimeExe; }
  fs::path stageFile() const { return dir.path() / "shared-models" / stage.filename(); }

  // Asks for a stage and runs it on a thread of its own until it ends; `finished` is set then.
  void startAllocation() {
    runner = std::jthread([this] {
      result = allocateStage(run.ctx, *a, id, gpu, policy);
      finished.set();
    });
  }
  // The same to its end; a stage that would run on past the bound is stopped, and its outcome shows it.
  core::Result<void> allocate() {
    auto bounded = core::withTimeout(core::Context::background(), 20s);
    return allocateStage(bounded.ctx, *a, id, gpu, policy);
  }

  std::unique_ptr<fakes::FakeCoordinator> coordinator;
  testsupport::TempDir dir, installation;
  Identity id;
  std::string workerID;
  residentclient::StageProfile stage;
  Device gpu;
  SharedPolicy policy;
  std::unique_ptr<App> a;
  core::ContextAndCancel run = core::withCancel(core::Context::background());
  std::jthread runner;
  core::Result<void> result;
  core::Event finished;
};

TEST_F(ResidentStage, AChangedAssignmentEndsTheRunningStageAtTheNextCheck) {
  startAllocation();
  auto link = coordinator->waitStageLink(20s);
  ASSERT_TRUE(link) << "the stage was downloaded, launched and linked";
  EXPECT_TRUE(fs::exists(stageFile()));

  auto checksBefore = coordinator->requests("/api/ai/worker/shared").size();
  coordinator->configure([](fakes::CoordinatorSettings& s) { s.assignStage = 1; });
  ASSERT_TRUE(finished.waitFor(20s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Shared-model assignment changed. Stop and Start to verify the new assignment.");
  // The check under way when the assignment changed may still have read the old one; the next one ends it.
  EXPECT_LE(coordinator->requests("/api/ai/worker/shared").size(), checksBefore + 2);
  EXPECT_EQ(coordinator->requests(linkPath()).size(), 1u) << "the stage stopped instead of reconnecting";
}

TEST_F(ResidentStage, ARuntimeAlteredDuringTheStageDownloadIsNotLaunched) {
  // The runtime passes its first verification; it changes while the stage file is being fetched.
  coordinator->on(stagePath(), [this](const fakes::Received& request) {
    std::ofstream(runtimePath(), std::ios::app) << "altered";
    return fakes::fileReply(request, fakeStageFile());
  });
  auto ended = allocate();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(),
            "Shared-stage runtime stopped (runtime-integrity). Check the selected GPU and available VRAM; verified "
            "files are retained.");
  EXPECT_EQ(coordinator->requests(stagePath()).size(), 1u);
  EXPECT_TRUE(fs::exists(stageFile())) << "the verified stage is kept";
  EXPECT_THAT(coordinator->requests(linkPath()), IsEmpty()) << "the altered runtime never ran";
}

TEST_F(ResidentStage, ARefusedStageLinkEndsTheStageAndKeepsItsFiles) {
  struct Case {
    const char* name;
    std::function<void()> refuse;  // scripts the coordinator before the stage runs
    std::function<void()> during;  // runs once the stage runs
  } cases[] = {
      {"handshake 401", [this] { coordinator->once(linkPath(), fakes::Reply::error(401, "unknown token")); }, [] {}},
      {"handshake 403", [this] { coordinator->once(linkPath(), fakes::Reply::error(403, "not allowed")); }, [] {}},
      {"closed with 1008", [] {},
       [this] {
         auto link = coordinator->waitStageLink(20s);
         ASSERT_TRUE(link);
         link->closeLink(1008, "policy");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.refuse();
    auto links = coordinator->requests(linkPath()).size();
    core::Result<void> ended;
    {
      auto stageRun = core::withCancel(core::Context::background());
      std::jthread runner([&] { ended = allocateStage(stageRun.ctx, *a, id, gpu, policy); });
      c.during();
      // A failed step above leaves a stage that would run on; it is stopped, and the outcome shows it.
      if (HasFatalFailure()) stageRun.cancel();
    }
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(),
              "Shared-stage authorization was rejected. Your identity and verified model files were kept.");
    EXPECT_EQ(coordinator->requests(linkPath()).size(), links + 1) << "a refusal is not retried";
    EXPECT_TRUE(fs::exists(stageFile()));
    EXPECT_TRUE(fs::exists(runtimePath()));
  }
}

}  // namespace
}  // namespace provider
