/*
 * Starts real child processes, most of them small shell scripts, and checks what they were given,
 * what they print and how they end. A test fills in a ProcessSpec, passes it to startProcess,
 * reads the child's pipe if it asked for one, then waits for it or kills it. The long sleeps are
 * never meant to run out: each ends by a kill, a cancelled context or the destructor.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/process_util.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::processGone;
using testsupport::readAll;
using testsupport::shellScript;

TEST(ProcessTest, RunsWithExactEnvironmentDirectoryAndArguments) {
  testsupport::TempDir dir;
  // The script prints four fields, the last being $0, where the shell puts the first argument
  // after the script. "two words" must arrive there unsplit, and HOME must read as unset because
  // the given environment replaces the inherited one.
  ProcessSpec spec = shellScript(R"sh(printf '%s|%s|%s|%s' "$ONLY" "${HOME:-unset}" "$(pwd)" "$0")sh");
  spec.args.push_back("two words");
  spec.environment = std::vector<std::string>{"ONLY=1"};
  spec.workingDir = dir.path();
  spec.out = Stdio::pipe;
  auto proc = startProcess(spec);
  ASSERT_TRUE(proc) << proc.error().message();
  std::string out = readAll((*proc)->takeStdout());
  EXPECT_EQ(out, "1|unset|" + dir.path().string() + "|two words");
  EXPECT_TRUE((*proc)->wait().success());
}

TEST(ProcessTest, StandardErrorCanJoinStandardOutput) {
  ProcessSpec spec = shellScript("echo out; echo err >&2");
  spec.out = Stdio::pipe;
  // Only standard output is a pipe here, so "err" can be read from it only if both streams share
  // it; the shell writes one after the other, which fixes the order.
  spec.errToOut = true;
  auto proc = startProcess(spec);
  ASSERT_TRUE(proc);
  EXPECT_EQ(readAll((*proc)->takeStdout()), "out\nerr\n");
}

// The failure has to come from startProcess itself, with the system's reason, and not as the exit
// status of a child.
TEST(ProcessTest, MissingProgramFailsWithItsName) {
  ProcessSpec spec;
  spec.program = "/nonexistent/tool";
  auto proc = startProcess(spec);
  ASSERT_FALSE(proc);
  EXPECT_NE(proc.error().message().find("/nonexistent/tool"), std::string::npos);
  EXPECT_NE(proc.error().message().find("No such file"), std::string::npos);
}

TEST(ProcessTest, ExitCodeAndKillAreReported) {
  auto failing = startProcess(shellScript("exit 3"));
  ASSERT_TRUE(failing);
  EXPECT_EQ((*failing)->wait().code, 3);
  // A child can be reaped only once, so a second wait has to answer from the remembered status.
  EXPECT_EQ((*failing)->wait().text(), "exit status 3");

  // With exec the sleep takes the shell's place, so the kill hits the sleep and leaves no orphan
  // behind.
  auto sleeper = startProcess(shellScript("exec sleep 600"));
  ASSERT_TRUE(sleeper);
  (*sleeper)->kill();
  ExitStatus st = (*sleeper)->wait();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.text(), "signal: killed");
  (*sleeper)->kill();  // after reaping: nothing happens
}

TEST(ProcessTest, TryWaitDoesNotBlock) {
  auto proc = startProcess(shellScript("exec sleep 600"));
  ASSERT_TRUE(proc);
  EXPECT_FALSE((*proc)->tryWait());
}

TEST(ProcessTest, ContextEndKillsTheChild) {
  auto proc = startProcess(shellScript("exec sleep 600"));
  ASSERT_TRUE(proc);
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  (*proc)->killWhenDone(ctx);
  cancel();
  EXPECT_EQ((*proc)->wait().signal, SIGKILL);
}

TEST(ProcessTest, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto proc = startProcess(shellScript("exec sleep 600"));
    ASSERT_TRUE(proc);
    // The pid is copied out because the process object is gone after the block.
    pid = (*proc)->pid();
  }
  // Zero waiting time: the child must already be gone when the destructor returns.
  EXPECT_TRUE(processGone(pid, 0ms));
}

TEST(ProcessTest, GroupKillEndsGrandchildren) {
  ProcessSpec spec = shellScript("sleep 600 & echo $!; wait");
  spec.out = Stdio::pipe;
  spec.ownProcessGroup = true;
  auto proc = startProcess(spec);
  ASSERT_TRUE(proc);
  // Reading the printed pid before the kill also makes sure that the grandchild has been started.
  pid_t grandchild = std::stoi(testsupport::readLine((*proc)->takeStdout()));
  (*proc)->kill();
  (*proc)->wait();
  // The grandchild isn't this process's own child, so wait() doesn't cover it and its end may take
  // a moment to show.
  EXPECT_TRUE(processGone(grandchild, 5s));
}

TEST(ProcessTest, RunProcessWaitsForTheEnd) {
  auto st = runProcess(core::Context::background(), shellScript("exit 0"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

}  // namespace
}  // namespace platform
