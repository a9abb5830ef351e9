#include "residentclient/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "residentclient/errors.h"

namespace residentclient {
namespace {

Config valid() {
  Config c;
  c.Coordinator = "wss://coordinator.example/api/ai/shared";
  c.WorkerID = "worker_1-a";
  c.Token = std::string(64, 'a');
  // Absolute on every system (on Windows, on the current drive).
  c.Runtime = std::filesystem::absolute("/opt/stage/tessaryn-stage");
  c.Model = std::filesystem::absolute("/data/shared-models/stage.gguf");
  c.StageSHA256 = std::string(64, 'b');
  c.Stage = 0;
  c.Context = 512;
  c.Slots = 2;
  c.Threads = 2;
  c.GPULayers = 999;
  c.RequireGPU = true;
  c.StageBytes = 1000;
  c.ModelSHA256 = std::string(64, 'c');
  c.Start = 0;
  c.End = 48;
  c.Width = 5120;
  return c;
}

const core::Error* outcome(const Config& c) {
  auto r = validateConfig(c);
  if (r) return nullptr;
  for (const core::Error* e :
       {&invalidPrivateConfiguration(), &coordinatorRequiresSecureLink(), &gpuRequiredByConfiguration(),
        &modelDownloadUnsupported()}) {
    if (r.error().is(*e)) return e;
  }
  ADD_FAILURE() << "unexpected error " << r.error().message();
  return nullptr;
}

TEST(ResidentValidateConfig, CoordinatorURL) {
  const core::Error* invalid = &invalidPrivateConfiguration();
  const core::Error* notSecure = &coordinatorRequiresSecureLink();
  struct urlCase {
    const char* url;
    const core::Error* expected;
  };
  const urlCase cases[] = {
      {"wss://coordinator.example/api/ai/shared", nullptr},
      {"wss://coordinator.example", nullptr},
      {"wss://coordinator.example/", nullptr},
      {"wss://coordinator.example:8443/api/ai/shared", nullptr},
      {"WSS://coordinator.example/api/ai/shared", nullptr},
      {"ws://127.0.0.1:8080/api/ai/shared", nullptr},
      {"ws://[::1]:8080/api/ai/shared", nullptr},
      {"ws://localhost:8080/api/ai/shared", notSecure},
      {"ws://127.0.0.2:8080/api/ai/shared", notSecure},
      {"ws://127.0.0.1.:8080/api/ai/shared", notSecure},
      {"ws://127.0.0.1@coordinator.example/api/ai/shared", invalid},
      {"ws://coordinator.example#@127.0.0.1/api/ai/shared", invalid},
      {"ws://coordinator.example/api/ai/shared", notSecure},
      {"https://coordinator.example/api/ai/shared", notSecure},
      {"http://127.0.0.1/api/ai/shared", notSecure},
      {"wss://coordinator.example/api/ai/shared/", invalid},
      {"wss://coordinator.example/api/ai/other", invalid},
      {"wss://coordinator.example/api/ai/%73hared", invalid},
      {"wss://coordinator.example/api/ai/shared?", invalid},
      {"wss://coordinator.example/api/ai/shared?x=1", invalid},
      {"wss://coordinator.example/api/ai/shared#top", invalid},
      {"wss://user:pass@coordinator.example/api/ai/shared", invalid},
      {"wss:coordinator.example/api/ai/shared", invalid},
      {"wss:///api/ai/shared", invalid},
      {"wss://:443/api/ai/shared", invalid},
      {"wss://coordinator.example:port/api/ai/shared", invalid},
      {"wss://coord inator.example/api/ai/shared", invalid},
      {"wss://coordinator.example/api/ai/shared\n", invalid},
      {"/api/ai/shared", invalid},
      {"", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Config config = valid();
    config.Coordinator = c.url;
    EXPECT_EQ(outcome(config), c.expected);
  }
}

TEST(ResidentValidateConfig, FieldRanges) {
  const core::Error* invalid = &invalidPrivateConfiguration();
  struct fieldCase {
    const char* name;
    std::function<void(Config&)> change;
    const core::Error* expected;
  };
  const fieldCase cases[] = {
      {"as given", [](Config&) {}, nullptr},
      {"worker id with a dot", [](Config& c) { c.WorkerID = "w.1"; }, invalid},
      {"worker id of 65", [](Config& c) { c.WorkerID = std::string(65, 'w'); }, invalid},
      {"token in capitals", [](Config& c) { c.Token = std::string(64, 'A'); }, invalid},
      {"token of 63", [](Config& c) { c.Token = std::string(63, 'a'); }, invalid},
      {"relative runtime", [](Config& c) { c.Runtime = "tessaryn-stage"; }, invalid},
      {"relative model", [](Config& c) { c.Model = "stage.gguf"; }, invalid},
      {"stage digest malformed", [](Config& c) { c.StageSHA256 = "abc"; }, invalid},
      {"stage 63", [](Config& c) { c.Stage = 63; }, nullptr},
      {"stage 64", [](Config& c) { c.Stage = 64; }, invalid},
      {"context 127", [](Config& c) { c.Context = 127; }, invalid},
      {"context 2048", [](Config& c) { c.Context = 2048; }, nullptr},
      {"slots 3", [](Config& c) { c.Slots = 3; }, invalid},
      {"threads 0", [](Config& c) { c.Threads = 0; }, invalid},
      {"threads 4", [](Config& c) { c.Threads = 4; }, nullptr},
      {"gpu layers 1000", [](Config& c) { c.GPULayers = 1000; }, invalid},
      {"stage bytes negative", [](Config& c) { c.StageBytes = -1; }, invalid},
      {"stage bytes 0", [](Config& c) { c.StageBytes = 0; }, nullptr},
      {"stage bytes 64 GiB", [](Config& c) { c.StageBytes = int64_t(64) << 30; }, nullptr},
      {"stage bytes over 64 GiB", [](Config& c) { c.StageBytes = (int64_t(64) << 30) + 1; }, invalid},
      {"gpu required without layers", [](Config& c) { c.GPULayers = 0; }, &gpuRequiredByConfiguration()},
      {"no layers, gpu not required", [](Config& c) { c.GPULayers = 0; c.RequireGPU = false; }, nullptr},
      {"model digest malformed", [](Config& c) { c.ModelSHA256 = std::string(64, 'C'); }, invalid},
      {"start equal to end", [](Config& c) { c.Start = 48; }, invalid},
      {"end 129", [](Config& c) { c.End = 129; }, invalid},
      {"width 8193", [](Config& c) { c.Width = 8193; }, invalid},
      {"width 0", [](Config& c) { c.Width = 0; }, invalid},
      {"no model digest: range unchecked", [](Config& c) { c.ModelSHA256 = ""; c.Width = 0; c.End = 0; }, nullptr},
      {"a model download", [](Config& c) { c.ModelURL = "https://x/model.gguf"; }, &modelDownloadUnsupported()},
      {"checked in order", [](Config& c) { c.ModelURL = "x"; c.Slots = 0; }, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = valid();
    c.change(config);
    EXPECT_EQ(outcome(config), c.expected);
  }
}

}  // namespace
}  // namespace residentclient
