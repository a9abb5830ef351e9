#pragma once

// Helpers for tests that drive the fake stage runtime (tests/fakes/stage_runtime): where it is, its
// pinned stage files, the configuration the shared mode would build for a stage, and a started fake.
// Named apart from gtest's ::testing so that tests inside namespace residentclient can still reach it.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "residentclient/config.h"
#include "residentclient/native.h"
#include "residentclient/profiles.h"
#include "support/temp_dir.h"

namespace residentclient::fakestage {

inline std::filesystem::path fakeRuntime() {
  return testsupport::binDir() / (std::string("tessaryn-stage") + platform::kExecutableSuffix);
}

// The fake runtime's description of pinned stage `index` (the file the test release data pins).
inline std::filesystem::path fakeStageFile(int index) {
  const char* root = std::getenv("TESSARYN_SOURCE_DIR");
  return std::filesystem::path(root != nullptr ? root : ".") / "tests/fakes/stage_runtime/stages" /
         ("stage-" + std::to_string(index) + ".json");
}

// The fake runtime holding stage `index` with the pinned context, slots, threads and GPU layers.
inline Config fakeStageConfig(int index) {
  Config c;
  c.Runtime = std::filesystem::absolute(fakeRuntime());
  c.Model = fakeStageFile(index);
  c.Stage = index;
  c.Context = kPinnedContext;
  c.Slots = kPinnedSlots;
  c.Threads = kPinnedThreads;
  c.GPULayers = kPinnedGPULayers;
  return c;
}

// The configuration the shared mode builds for pinned stage `index` (with a copy of the stage file the
// test release data pins in `dir`), the fake runtime and the stage link at `coordinator`.
inline Config pinnedStageConfig(int64_t index, const std::filesystem::path& dir, const std::string& coordinator) {
  StageProfile stage = *pinnedStage(index);
  std::filesystem::path model = dir / stage.filename();
  std::filesystem::copy_file(fakeStageFile(static_cast<int>(index)), model,
                             std::filesystem::copy_options::overwrite_existing);
  Config c;
  c.Coordinator = coordinator;
  c.WorkerID = "worker-1";
  c.Token = std::string(64, 'a');
  c.Runtime = std::filesystem::absolute(fakeRuntime());
  c.Model = model;
  c.StageSHA256 = stage.SHA256;
  c.Stage = stage.Index;
  c.Context = kPinnedContext;
  c.Slots = kPinnedSlots;
  c.Threads = kPinnedThreads;
  c.GPULayers = kPinnedGPULayers;
  c.RequireGPU = true;
  c.StageBytes = stage.Bytes;
  c.ModelSHA256 = pinned().modelSHA256;
  c.Start = stage.Start;
  c.End = stage.End;
  c.Width = pinned().width;
  c.Final = stage.Final;
  return c;
}

// The fake runtime for stage `index` with the scripted faults `rules` (see its README).
inline std::unique_ptr<NativeProcess> startFake(int index, const std::string& rules = "",
                                                std::chrono::milliseconds requestLimit = std::chrono::seconds(30),
                                                std::vector<std::string> environment = {}) {
  if (!rules.empty()) environment.push_back("TESSARYN_FAKE_STAGE=" + rules);
  auto proc = launchNativeWith(fakeStageConfig(index), environment, requestLimit);
  return proc ? std::move(*proc) : nullptr;
}

}  // namespace residentclient::fakestage
