/*
 * Runs GPU detection against a fake llama-server copied into a temporary folder, which takes its
 * script from a JSON file beside it. A test writes the script, calls detect, and checks both the
 * result and the device list left in the app's state. The two kinds of failure treat that list
 * differently: a listing that fails to run keeps the earlier devices, while one that runs and
 * finds no GPU clears them. The last test calls runDeviceListing directly to check its time limit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "provider/app/app.h"
#include "provider/gpu/detect.h"
#include "provider/gpu/devices.h"
#include "provider/gpu/tools.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

namespace fs = std::filesystem;

class DetectTest : public ::testing::Test {
 protected:
  DetectTest() : a(tmp.path(), "session", "127.0.0.1:0") {}

  // Puts the fake runtime in place, scripted by `config`.
  void installFake(const std::string& config) {
    // The folder has to exist first, since copy_file does not create parent directories.
    fs::create_directories(tmp.path() / "runtime");
    fs::copy_file(testsupport::binDir() / kLlamaServerExe, tmp.path() / "runtime" / kLlamaServerExe);
    std::ofstream(tmp.path() / "runtime" / "fake-llama.json") << config;
  }

  // A list that was never stored and an empty one both come back empty here; a test that must tell
  // them apart looks at the pointer itself.
  std::vector<Device> devices() {
    return a.withState([](const State& s) { return s.Devices ? *s.Devices : std::vector<Device>{}; });
  }

  // Declared before the app, whose constructor takes this path, and so also destroyed after it.
  testsupport::TempDir tmp;
  App a;
};

TEST_F(DetectTest, RefusesWithoutARuntime) {
  auto result = detect(core::Context::background(), a);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Install / verify the GPU runtime first.");
  // The pointer is still null: the refusal stored no list, not even an empty one.
  EXPECT_FALSE(a.withState([](const State& s) { return static_cast<bool>(s.Devices); }));
}

// A llama.cpp folder the user gave stands in for the pinned download: detection lists devices through
// its llama-server even though nothing was installed in the data folder.
TEST_F(DetectTest, ListsThroughAUserRuntimeWithNothingInstalled) {
  const fs::path own = tmp.path() / "own-llama";
  fs::create_directories(own);
  fs::copy_file(testsupport::binDir() / kLlamaServerExe, own / kLlamaServerExe);
  std::ofstream(own / "fake-llama.json") << R"({"devices": [{"name": "Own GPU", "totalMiB": 8192, "freeMiB": 8000}]})";
  a.setUserRuntime(own);
  auto result = detect(core::Context::background(), a);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(devices().size(), 1u);
  // The shown name joins the listing's device name with its total and free memory.
  EXPECT_EQ(devices()[0].Name, "Own GPU (8192 MiB, 8000 MiB free)");
  EXPECT_FALSE(fs::exists(tmp.path() / "runtime"));
}

TEST_F(DetectTest, ListsEveryDeviceInOrderWithAFilteredEnvironment) {
  const fs::path record = tmp.path() / "record.jsonl";
  // generic_string writes forward slashes; a Windows backslash would start an escape sequence
  // inside the JSON string.
  installFake(R"({"devices": [{"name": "First GPU", "totalMiB": 8192, "freeMiB": 8000},
                              {"name": "Second GPU", "totalMiB": 4096, "freeMiB": 1000}],
                  "recordFile": ")" + record.generic_string() + R"("})");
  testsupport::ScopedEnv env;
  // llama.cpp reads LLAMA_ARG_ variables as if they were command-line options, so one inherited
  // from the user could change the run. It must be dropped, while LLAMA_CACHE passes through, as
  // the record shows below.
  env.set("LLAMA_ARG_MODEL", "/elsewhere.gguf");
  env.set("LLAMA_CACHE", "/tmp/llama-cache");
  auto result = detect(core::Context::background(), a);
  ASSERT_TRUE(result.has_value()) << result.error().message();

  auto listed = devices();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID, "Vulkan0");
  EXPECT_EQ(listed[0].Name, "First GPU (8192 MiB, 8000 MiB free)");
  EXPECT_EQ(listed[1].ID, "Vulkan1");
  a.withState([](const State& s) {
    EXPECT_EQ(s.Phase, "Detecting GPUs");
    EXPECT_EQ(s.Detail, "Finding compatible GPUs automatically…");
  });
  std::ifstream in(record);
  // Parsing the whole file as one JSON value also checks that there was a single run, as a second
  // record after the first would make the parse throw.
  auto run = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(run["args"], nlohmann::json({"--list-devices", "--log-colors", "off"}));
  EXPECT_EQ(run["llamaEnv"], nlohmann::json({"LLAMA_CACHE=/tmp/llama-cache"}));
}

TEST_F(DetectTest, AFailedListingKeepsThePreviousDevices) {
  installFake(R"({"listExitCode": 1})");
  // Stands for an earlier successful detection, so that keeping the list can be told from never
  // having had one.
  a.withState([](State& s) {
    s.Devices = std::make_shared<const std::vector<Device>>(std::vector<Device>{{"Vulkan0", "Earlier GPU"}});
  });
  auto result = detect(core::Context::background(), a);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Cannot load Vulkan. Install current GPU drivers and the Microsoft Visual C++ 2015–2022 x64 runtime, then "
            "retry.");
  ASSERT_EQ(devices().size(), 1u);
  EXPECT_EQ(devices()[0].Name, "Earlier GPU");
}

TEST_F(DetectTest, AListingWithoutDevicesEmptiesTheList) {
  // The program exits normally here, but its one line names the CPU, which does not count as a
  // GPU.
  installFake(R"({"listingText": "Available devices:\n  CPU: host memory\n"})");
  a.withState([](State& s) {
    s.Devices = std::make_shared<const std::vector<Device>>(std::vector<Device>{{"Vulkan0", "Earlier GPU"}});
  });
  auto result = detect(core::Context::background(), a);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "No compatible Vulkan GPU detected. Update the driver. CPU fallback is disabled.");
  EXPECT_TRUE(devices().empty());
}

// The fake would take 20 s and the context ends after 200 ms. The 15 s bound leaves a slow system
// plenty of room, yet stays below 20 s, so waiting for the program's own end would fail the test.
TEST_F(DetectTest, AListingThatOutlivesItsContextIsKilled) {
  installFake(R"({"listDelayMs": 20000})");
  auto bounded = core::withTimeout(core::Context::background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto listing = runDeviceListing(bounded.ctx, tmp.path() / "runtime");
  EXPECT_FALSE(listing.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace
}  // namespace provider
