/*
 * Exercises three steps on the way to running a model on a GPU: turning a printed device listing
 * into ids and names, filtering the environment variables meant for a model process, and waiting
 * until a log proves that the model sits on the wanted device. The first two are plain calls on
 * literal text. The wait takes a context, a RuntimeLog and a limit, and one test fills that log
 * from a second thread while the call is waiting.
 */
#include "provider/gpu/devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "provider/gpu/patterns.h"
#include "provider/gpu/runtime_log.h"

namespace provider {
namespace {

TEST(ParseDevicesTest, ReadsDeviceLinesInOrder) {
  // Neither the text before the heading nor the CPU line yields a device. Carriage returns and
  // trailing spaces are trimmed, indentation is optional, and a repeated id is kept, so three
  // devices come out, two of them Vulkan1.
  auto devices = parseDevices(
      "ggml_vulkan: Found 2 Vulkan devices:\r\nAvailable devices:\r\n"
      "  Vulkan0: AMD Radeon RX 7900 XTX (24560 MiB, 23000 MiB free)\r\n"
      "  Vulkan1: NVIDIA GeForce RTX 3060 (12288 MiB, 11000 MiB free)  \r\n"
      "  CPU: not a GPU\r\n"
      "Vulkan1: NVIDIA GeForce RTX 3060 (12288 MiB, 11000 MiB free)\n");
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].ID, "Vulkan0");
  EXPECT_EQ(devices[0].Name, "AMD Radeon RX 7900 XTX (24560 MiB, 23000 MiB free)");
  EXPECT_EQ(devices[1].ID, "Vulkan1");
  EXPECT_EQ(devices[1].Name, "NVIDIA GeForce RTX 3060 (12288 MiB, 11000 MiB free)");
  EXPECT_EQ(devices[2].ID, "Vulkan1");
  EXPECT_TRUE(parseDevices("Available devices:\n").empty());
  // The id has to begin the line; one in the middle of a sentence is not a device.
  EXPECT_TRUE(parseDevices("no Vulkan0: here\n").empty());
}

// A driver's description is not always UTF-8: such a device is still listed, under a name that can be
// shown and sent (each stray byte becomes U+FFFD) and that still carries the memory reading.
TEST(ParseDevicesTest, KeepsDevicesWhoseDescriptionIsNotUTF8) {
  struct Case {
    std::string listing;
    std::string name;
  } cases[] = {
      {"  Vulkan0: Radeon\xae Pro (8192 MiB, 8000 MiB free)\n", "Radeon\xef\xbf\xbd Pro (8192 MiB, 8000 MiB free)"},
      {"Vulkan0: \xff\xfeGPU (1 MiB, 1 MiB free)\r\n", "\xef\xbf\xbd\xef\xbf\xbdGPU (1 MiB, 1 MiB free)"},
      {"Vulkan0: GPU \xe2\x82 (1 MiB, 1 MiB free)\n", "GPU \xef\xbf\xbd\xef\xbf\xbd (1 MiB, 1 MiB free)"},
      {"Vulkan0:\xc2\xa0GPU (1 MiB, 1 MiB free)\xe2\x80\x83\n", "GPU (1 MiB, 1 MiB free)"},  // Unicode spaces
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto devices = parseDevices("Available devices:\n" + c.listing);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].ID, "Vulkan0");
    EXPECT_EQ(devices[0].Name, c.name);
    // The memory figures are carried only inside the name, so repairing bytes must leave them
    // readable for this pattern.
    EXPECT_TRUE(RE2::PartialMatch(devices[0].Name, patterns().memoryReading));
  }
}

TEST(ModelEnvironmentTest, DropsOnlyRuntimeArgumentAndLogSettings) {
  // Prefixes are matched whatever their case and only against the variable's name.
  // Llama_Log_Verbosity is dropped even without an equals sign, while HOME stays although its
  // value contains LLAMA_ARG_X. The rest keep their order.
  std::vector<std::string> in = {"PATH=/usr/bin",        "LLAMA_ARG_MODEL=/x.gguf", "llama_arg_threads=4",
                                 "LLAMA_LOG_COLORS=1",   "LLAMA_CACHE=/tmp",        "Llama_Log_Verbosity",
                                 "HOME=/home/u=LLAMA_ARG_X", "GGML_VK_VISIBLE_DEVICES=0"};
  std::vector<std::string> out = modelEnvironment(in);
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/usr/bin", "LLAMA_CACHE=/tmp", "HOME=/home/u=LLAMA_ARG_X",
                                           "GGML_VK_VISIBLE_DEVICES=0"}));
}

TEST(WaitForGPUTest, ReturnsOnceTheProofArrivesOrFalseAtTheLimit) {
  RuntimeLog log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForGPU(core::Context::background(), log, "Vulkan0", std::chrono::milliseconds(200)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  // Declared after the log, the jthread is joined before the log is destroyed.
  std::jthread writer([&log] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log.Write("offloaded 29/29 layers to GPU\nVulkan0 model buffer size = 5.00 MiB\n");
  });
  EXPECT_TRUE(waitForGPU(core::Context::background(), log, "Vulkan0", std::chrono::seconds(30)));

  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // Cancelling gives the same false as running out of time, so a caller that must tell them apart
  // has to look at the context.
  cancel();
  RuntimeLog empty;
  EXPECT_FALSE(waitForGPU(ctx, empty, "Vulkan0", std::chrono::seconds(30)));
}

}  // namespace
}  // namespace provider
