#include "platform/containment.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::processGone;
using testsupport::shellScript;
namespace fs = std::filesystem;

// How long the kernel and a guard may take to end a tree of processes.
constexpr auto kEndWithin = 3s;

ProcessSpec longSleep() {
  ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"600"};
  return spec;
}

fs::path probe() { return testsupport::binDir() / "tessaryn-containment-probe"; }

// The probe as a contained child with two grandchildren, one of them in a session of its own.
ProcessSpec descendants(bool thenExit, bool ownGroup) {
  ProcessSpec spec;
  spec.program = probe();
  spec.args = {"descendants"};
  if (thenExit) spec.args.push_back("exit");
  spec.out = Stdio::pipe;
  spec.ownProcessGroup = ownGroup;
  return spec;
}

// The pids a probe printed on its first line.
std::vector<pid_t> pidsFrom(Process& proc) {
  std::istringstream line(testsupport::readLine(proc.takeStdout()));
  std::vector<pid_t> pids;
  for (pid_t pid; line >> pid;) pids.push_back(pid);
  return pids;
}

// Every pid must end; whatever survived is killed afterwards, so that a failing run leaves nothing behind.
void expectAllEnd(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    EXPECT_TRUE(processGone(pid, kEndWithin)) << "process " << pid << " outlived its job";
    if (!processGone(pid, 0ms)) ::kill(pid, SIGKILL);
  }
}

TEST(ContainmentTest, WithoutTheJobAChildIsRefusedWithTheProtectionText) {
  auto proc = protectCommand(longSleep());
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message().rfind("Cannot protect model process: ", 0), 0u) << proc.error().message();
}

TEST(ContainmentTest, ClosingTheJobEndsContainedChildrenAndAllTheyStarted) {
  auto close = protectChildren();
  ASSERT_TRUE(close);
  auto proc = protectCommand(descendants(false, false));
  ASSERT_TRUE(proc) << proc.error().message();
  auto pids = pidsFrom(**proc);
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t pid : pids) EXPECT_FALSE(processGone(pid, 0ms));
  (*close)();
  EXPECT_EQ((*proc)->wait().signal, SIGKILL);
  expectAllEnd(pids);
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

// Whether the child is killed (a stage runtime's Close, a context's end) or ends by itself, nothing it
// started stays behind: not in its process group, not in a session of its own.
TEST(ContainmentTest, WhateverAContainedChildStartedEndsWithIt) {
  auto close = protectChildren();
  ASSERT_TRUE(close);
  struct Case {
    const char* name;
    bool killed;
    bool ownGroup;
  } cases[] = {
      {"killed", true, false},
      {"killed, leading a process group", true, true},
      {"ended by itself", false, false},
      {"ended by itself, leading a process group", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = protectCommand(descendants(!c.killed, c.ownGroup));
    ASSERT_TRUE(proc) << proc.error().message();
    auto pids = pidsFrom(**proc);
    ASSERT_EQ(pids.size(), 3u);
    if (c.killed) (*proc)->kill();
    ExitStatus status = (*proc)->wait();
    EXPECT_EQ(status.signal, c.killed ? SIGKILL : 0);
    EXPECT_EQ(status.code, c.killed ? -1 : 0);
    expectAllEnd(pids);
  }
  (*close)();
}

TEST(ContainmentTest, AContainedChildReportsHowItEnded) {
  auto close = protectChildren();
  ASSERT_TRUE(close);
  struct Case {
    const char* script;
    int code;
    int signal;
  } cases[] = {
      {"exit 7", 7, 0},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -SEGV $$", -1, SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto proc = protectCommand(shellScript(c.script));
    ASSERT_TRUE(proc) << proc.error().message();
    ExitStatus status = (*proc)->wait();
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.signal, c.signal);
  }

  ProcessSpec missing;
  missing.program = "/nonexistent/tool";
  auto proc = protectCommand(missing);
  ASSERT_FALSE(proc);
  EXPECT_NE(proc.error().message().find("/nonexistent/tool"), std::string::npos);
  EXPECT_NE(proc.error().message().find("No such file"), std::string::npos);
  (*close)();
}

// The provider killed outright leaves nothing running that it started: neither a child's own children
// (also one that left for a session of its own) nor a device listing that hangs in the driver.
TEST(ContainmentTest, EverythingDiesWithTheProviderKilledByKill9) {
  testsupport::TempDir dir;
  const fs::path runtime = dir.path() / "runtime";
  const fs::path record = dir.path() / "listing.jsonl";
  fs::create_directories(runtime);
  fs::copy_file(testsupport::binDir() / "llama-server", runtime / "llama-server");
  testsupport::writeFile(runtime / "fake-llama.json",
                         R"({"listDelayMs": 600000, "recordFile": ")" + record.string() + R"("})");

  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"a child and its children", {"tree"}},
      {"a process-group leader and its children", {"tree", "group"}},
      {"a hanging device listing", {"listing", runtime.string(), record.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec standIn;
    standIn.program = probe();
    standIn.args = c.args;
    standIn.out = Stdio::pipe;
    auto proc = startProcess(standIn);
    ASSERT_TRUE(proc) << proc.error().message();
    auto pids = pidsFrom(**proc);
    ASSERT_FALSE(pids.empty());
    for (pid_t pid : pids) ASSERT_FALSE(processGone(pid, 0ms));
    ::kill((*proc)->pid(), SIGKILL);
    (*proc)->wait();
    expectAllEnd(pids);
  }
}

}  // namespace
}  // namespace platform
