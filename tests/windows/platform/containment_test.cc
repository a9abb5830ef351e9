#include "platform/containment.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/windows/win.h"
#include "probe.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using windows_test::processGone;
using windows_test::probeSpec;

// How long the system may take to end a job's processes.
constexpr auto kEndWithin = 5s;

std::vector<DWORD> pidsFrom(NativeHandle out) {
  std::istringstream line(windows_test::readLine(out));
  std::vector<DWORD> pids;
  for (DWORD pid; line >> pid;) pids.push_back(pid);
  return pids;
}

void expectAllEnd(const std::vector<DWORD>& pids) {
  for (DWORD pid : pids) {
    EXPECT_TRUE(processGone(pid, kEndWithin)) << "process " << pid << " outlived its job";
    windows_test::killLeftover(pid);
  }
}

TEST(WindowsContainment, WithoutTheJobAChildIsRefusedWithTheProtectionText) {
  auto proc = protectCommand(probeSpec({"sleep"}));
  ASSERT_FALSE(proc);
  EXPECT_TRUE(proc.error().is(jobClosed()));
  EXPECT_EQ(proc.error().message().rfind("Cannot protect model process: ", 0), 0u) << proc.error().message();
}

// The provider (the probe's "tree") ends abruptly, as when it crashes or the task manager ends it: the
// system closes its job, and the contained child and the grandchild it started end with it.
TEST(WindowsContainment, AContainedChildAndItsChildDieWhenTheProviderIsTerminated) {
  auto spec = probeSpec({"tree"});
  spec.out = Stdio::pipe;
  auto provider = startProcess(spec);
  ASSERT_TRUE(provider) << provider.error().message();
  auto out = (*provider)->takeStdout();
  auto pids = pidsFrom(out.get());
  ASSERT_EQ(pids.size(), 2u) << "the contained child and its grandchild";
  for (DWORD pid : pids) EXPECT_FALSE(processGone(pid, 0ms)) << "running before the provider ends";

  (*provider)->kill();
  (*provider)->wait();
  expectAllEnd(pids);
}

TEST(WindowsContainment, ClosingTheJobEndsContainedChildrenAndAllTheyStarted) {
  auto close = protectChildren();
  ASSERT_TRUE(close) << close.error().message();
  auto spec = probeSpec({"descendants"});
  spec.out = Stdio::pipe;
  auto child = protectCommand(spec);
  ASSERT_TRUE(child) << child.error().message();
  auto out = (*child)->takeStdout();
  auto pids = pidsFrom(out.get());
  ASSERT_EQ(pids.size(), 2u);

  (*close)();
  expectAllEnd(pids);
  EXPECT_FALSE((*child)->wait().success());
  auto late = protectCommand(probeSpec({"sleep"}));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(jobClosed()));
}

// kill() of a child that leads a group of its own ends what it started too, as on POSIX systems; a plain
// child's kill ends the child alone.
TEST(WindowsContainment, KillingAGroupLeaderEndsItsDescendants) {
  struct Case {
    const char* name;
    bool ownGroup;
    bool grandchildEnds;
  };
  for (const Case& c : {Case{"own group", true, true}, Case{"plain child", false, false}}) {
    SCOPED_TRACE(c.name);
    auto spec = probeSpec({"descendants"});
    spec.out = Stdio::pipe;
    spec.ownProcessGroup = c.ownGroup;
    auto child = startProcess(spec);
    ASSERT_TRUE(child) << child.error().message();
    auto out = (*child)->takeStdout();
    auto pids = pidsFrom(out.get());
    ASSERT_EQ(pids.size(), 2u);
    (*child)->kill();
    auto status = (*child)->wait();
    EXPECT_EQ(status.text(), "signal: killed");
    EXPECT_TRUE(processGone(pids[0], kEndWithin));
    EXPECT_EQ(processGone(pids[1], c.grandchildEnds ? kEndWithin : 500ms), c.grandchildEnds);
    windows_test::killLeftover(pids[1]);
  }
}

}  // namespace
}  // namespace platform
