/*
 * Feeds pieces of runtime output to a RuntimeLog and checks what it concludes about where the
 * model's weights went. Write joins the pieces into lines, and each finished line can update the
 * layer count or the weight sizes kept by device. gpuReady and summary then answer from those
 * figures for the device they are given. The text is held separately as a bounded tail, so clear
 * can drop it while the conclusions stay.
 */
#include "provider/gpu/runtime_log.h"

#include <gtest/gtest.h>

namespace provider {
namespace {

struct LogCase {
  std::string label;
  std::vector<std::string> writes;  // each one Write call
  std::string device;
  // True needs both proofs at once: every layer offloaded, with a count above zero, and some
  // weights on this very device.
  bool ready;
  std::string summary;
};

TEST(LimitedLogTest, ReadsOffloadAndWeightBuffersFromLines) {
  const std::string full = "load_tensors: offloaded 29/29 layers to GPU\n";
  const std::string buffer = "load_tensors:      Vulkan0 model buffer size =  1050.25 MiB\n";
  // The two kinds of line accumulate differently. Buffer sizes for a device add up, so 1024,50 and
  // 1,25 give 1025.75, with a comma read as a decimal point. A layer report replaces the one
  // before, so 10/29 after 29/29 makes the device not ready. A report whose number does not fit is
  // ignored, which leaves the earlier 29/29 standing.
  const std::vector<LogCase> cases = {
      {"whole model on the device", {full, buffer, "load_tensors:   CPU_Mapped model buffer size =   292.00 MiB\n"},
       "Vulkan0", true, "Vulkan0: 29/29 layers offloaded; 1050.25 MiB of model weights on this device"},
      {"colour sequences around the report", {"\x1b[1;32mload_tensors: offloaded 29/29 layers to GPU\x1b[0m\n", buffer},
       "Vulkan0", true, "Vulkan0: 29/29 layers offloaded; 1050.25 MiB of model weights on this device"},
      {"capitals", {"LOAD_TENSORS: OFFLOADED 29 / 29 LAYERS TO GPU\n", buffer}, "Vulkan0", true,
       "Vulkan0: 29/29 layers offloaded; 1050.25 MiB of model weights on this device"},
      {"decimal comma, two lines add up",
       {full, "Vulkan0 model buffer size = 1024,50 MiB\n", "Vulkan0 model buffer size = 1,25 MiB\n"}, "Vulkan0", true,
       "Vulkan0: 29/29 layers offloaded; 1025.75 MiB of model weights on this device"},
      {"partial offload", {"offloaded 28/29 layers to GPU\n", buffer}, "Vulkan0", false,
       "Vulkan0: 28/29 layers offloaded; 1050.25 MiB of model weights on this device"},
      {"nothing to offload", {"offloaded 0/0 layers to GPU\n", buffer}, "Vulkan0", false,
       "Vulkan0: 0/0 layers offloaded; 1050.25 MiB of model weights on this device"},
      {"a later report replaces an earlier one", {full, buffer, "offloaded 10/29 layers to GPU\n"}, "Vulkan0", false,
       "Vulkan0: 10/29 layers offloaded; 1050.25 MiB of model weights on this device"},
      {"weights on another device", {full, "load_tensors:      Vulkan1 model buffer size =  1050.25 MiB\n"}, "Vulkan0",
       false, "Vulkan0: 29/29 layers offloaded; 0.00 MiB of model weights on this device"},
      {"report missing", {buffer}, "Vulkan0", false,
       "Vulkan0: offload report missing; 1050.25 MiB of model weights on this device"},
      {"line split across writes", {"load_tensors: offl", "oaded 29/2", "9 layers to GPU\nload_tensors: Vulkan0 mod",
                                    "el buffer size = 12.5 MiB\n"},
       "Vulkan0", true, "Vulkan0: 29/29 layers offloaded; 12.50 MiB of model weights on this device"},
      {"last line without a line feed is never read", {full, "Vulkan0 model buffer size = 12.5 MiB"}, "Vulkan0", false,
       "Vulkan0: 29/29 layers offloaded; 0.00 MiB of model weights on this device"},
      {"Windows line ends", {"offloaded 29/29 layers to GPU\r\n", "Vulkan0 model buffer size = 7.00 MiB\r\n"}, "Vulkan0",
       true, "Vulkan0: 29/29 layers offloaded; 7.00 MiB of model weights on this device"},
      {"a number too large to read is skipped", {full, "offloaded 99999999999999999999/1 layers to GPU\n", buffer},
       "Vulkan0", true, "Vulkan0: 29/29 layers offloaded; 1050.25 MiB of model weights on this device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RuntimeLog log;
    // Write returns the full length even when the piece ends in the middle of a line, so a caller
    // never has to resend the rest.
    for (const auto& w : c.writes) EXPECT_EQ(log.Write(w), w.size());
    EXPECT_EQ(log.gpuReady(c.device), c.ready);
    EXPECT_EQ(log.summary(c.device), c.summary);
  }
}

TEST(LimitedLogTest, ClearDropsTheTextKeepsTheAnalysisAndDiscardsLaterOutput) {
  RuntimeLog log;
  log.Write("offloaded 29/29 layers to GPU\nVulkan0 model buffer size = 5.00 MiB\n");
  EXPECT_FALSE(log.text().empty());
  log.clear();
  EXPECT_EQ(log.text(), "");
  // Had this report been analysed, 1/29 would replace 29/29 and gpuReady would turn false, so the
  // checks below show that output after clear is ignored. Write still returns its full length, and
  // the sender notices nothing.
  const std::string later = "offloaded 1/29 layers to GPU\nVulkan0 model buffer size = 5.00 MiB\n";
  EXPECT_EQ(log.Write(later), later.size());
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(log.gpuReady("Vulkan0"));
  EXPECT_EQ(log.summary("Vulkan0"), "Vulkan0: 29/29 layers offloaded; 5.00 MiB of model weights on this device");
}

TEST(LimitedLogTest, KeepsABoundedTail) {
  RuntimeLog log;
  const std::string line(99, 'x');
  // 2000 lines of 100 bytes make 200000 bytes, about three times the 65536 allowed, so the oldest
  // text has to go.
  for (int i = 0; i < 2000; ++i) log.Write(line + "\n");
  log.Write("last line\n");
  std::string text = log.text();
  EXPECT_LE(text.size(), 65536u);
  EXPECT_TRUE(text.ends_with("last line\n"));
  // A line without end is cut to its tail but still analysed once it ends.
  RuntimeLog longLine;
  // No line feed arrives in these 100000 bytes, so the pending line itself must be bounded. The
  // next write continues the same line, and its report is found because the end of the line is
  // what is kept.
  longLine.Write(std::string(100000, 'y'));
  longLine.Write(" offloaded 3/3 layers to GPU\nVulkan2 model buffer size = 1 MiB\n");
  EXPECT_TRUE(longLine.gpuReady("Vulkan2"));
  EXPECT_LE(longLine.text().size(), 65536u);
}

}  // namespace
}  // namespace provider
