// A program ends when main returns although the deadline timer's thread is busy: the program's exit
// handlers (the timer's among them) and that thread must not wait for each other. The hang this guards
// against comes at random, in a few runs out of a hundred under Wine, so many probes run at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/context.h"
#include "probe.h"

namespace {

using namespace std::chrono_literals;

TEST(WindowsProgramExit, AProgramWithABusyDeadlineTimerEnds) {
  constexpr int kRuns = 48;
  std::vector<std::unique_ptr<platform::Process>> probes;
  for (int run = 0; run < kRuns; ++run) {
    auto started = platform::startProcess(windows_test::probeSpec({"deadline"}));
    ASSERT_TRUE(started) << started.error().message();
    probes.push_back(std::move(*started));
  }
  // Far beyond a normal run (a fraction of a second); a hung program is killed when it passes.
  auto bound = core::withTimeout(core::Context::background(), 30s);
  int hung = 0;
  for (auto& probe : probes) {
    probe->killWhenDone(bound.ctx);
    if (probe->wait().code != 0) ++hung;
  }
  EXPECT_EQ(hung, 0) << "programs that did not end by themselves";
}

}  // namespace
