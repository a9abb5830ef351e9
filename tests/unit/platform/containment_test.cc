#include "platform/containment.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "support/process_util.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::processGone;

ProcessSpec longSleep() {
  ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"600"};
  return spec;
}

TEST(ContainmentTest, WithoutTheJobAChildIsRefusedWithTheProtectionText) {
  auto proc = protectCommand(longSleep());
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message().rfind("Cannot protect model process: ", 0), 0u) << proc.error().message();
}

TEST(ContainmentTest, ClosingTheJobEndsContainedChildren) {
  auto close = protectChildren();
  ASSERT_TRUE(close);
  auto proc = protectCommand(longSleep());
  ASSERT_TRUE(proc) << proc.error().message();
  pid_t pid = (*proc)->pid();
  EXPECT_FALSE(processGone(pid, 0ms));
  (*close)();
  EXPECT_EQ((*proc)->wait().signal, SIGKILL);
  EXPECT_FALSE(protectCommand(longSleep()));
}

TEST(ContainmentTest, ContainedChildSurvivesTheThreadThatAskedForIt) {
  auto close = protectChildren();
  ASSERT_TRUE(close);
  std::unique_ptr<Process> proc;
  std::jthread([&] {
    auto started = protectCommand(longSleep());
    ASSERT_TRUE(started);
    proc = std::move(*started);
  }).join();
  ASSERT_TRUE(proc);
  EXPECT_FALSE(proc->tryWait());
  (*close)();
}

TEST(ContainmentTest, ChildDiesWithTheProviderKilledByKill9) {
  ProcessSpec probe;
  probe.program = testsupport::binDir() / "tessaryn-containment-probe";
  probe.out = Stdio::pipe;
  auto proc = startProcess(probe);
  ASSERT_TRUE(proc) << proc.error().message();
  std::string line = testsupport::readLine((*proc)->takeStdout());
  ASSERT_FALSE(line.empty());
  pid_t child = std::stoi(line);
  ASSERT_FALSE(processGone(child, 0ms));
  ::kill((*proc)->pid(), SIGKILL);
  (*proc)->wait();
  EXPECT_TRUE(processGone(child, 1s));
}

}  // namespace
}  // namespace platform
