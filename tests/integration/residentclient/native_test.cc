/*
 * Runs real processes of the fake stage runtime and checks how NativeProcess exchanges frames with
 * them, reports failures and shuts them down. A test scripts the runtime's faults with rules such
 * as "info:crash", sends requests through the process and looks at the reply, the error and
 * whether done is set. Two kinds of failure are kept apart: a refusal by the runtime leaves the
 * process usable, while a broken reply, a timeout or a cancelled caller ends it, and later
 * requests then fail as unavailable. The last part, not built on Windows, follows a grandchild's
 * pid through /proc to show that stopping the runtime takes its descendants along.
 */
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/context.h"
#include "residentclient/config.h"
#include "residentclient/errors.h"
#include "residentclient/native.h"
#include "integration/residentclient/fake_stage.h"

namespace residentclient {
namespace {

using namespace std::chrono_literals;
using fakestage::startFake;

const core::Context bg = core::Context::background();
// Generous bounds for waits that normally end at once; the machine is shared.
constexpr auto kPatience = 20s;

// False for a success as well as for any other error, so a check on it also pins down which error
// came back.
bool unavailable(const core::Result<Frame>& r) { return !r && r.error().is(nativeStageUnavailable()); }

TEST(ResidentNativeProcess, ExchangesFramesAndRestoresTheCallersId) {
  // The runtime answers with the ids it was sent; these rules only let "n1" and "n2" through.
  auto proc = startFake(0, "info:set=id=\"n1\"@1;info:set=id=\"n2\"@2");
  ASSERT_TRUE(proc);
  // The process sends an id of its own and puts the caller's back into the reply. The rule
  // overwrites the reply's id with "n1", so this succeeds only if "n1" is what was sent.
  auto first = proc->request(bg, {{"op", "info"}, {"id", "caller-7"}}, "");
  ASSERT_TRUE(first) << first.error().message() << proc->diagnostics().value_or("");
  EXPECT_EQ(text(first->Header, "id"), "caller-7");
  EXPECT_TRUE(truth(first->Header, "ok"));
  // Stage 0 ends at layer 48, which is where stage 1 starts.
  EXPECT_EQ(integer(first->Header, "end", 0, 1000), 48);

  auto second = proc->request(bg, {{"op", "info"}}, "");
  ASSERT_TRUE(second) << second.error().message();
  // A missing key gives a null pointer, while a JSON null is a value that is present, so the
  // pointer is checked before it is followed.
  ASSERT_NE(lookup(second->Header, "id"), nullptr);
  EXPECT_TRUE(lookup(second->Header, "id")->isNull()) << "a caller without id gets null back";

  // No rule applies to the third request. It shows that an id that is a number comes back as a
  // number, not as text.
  auto third = proc->request(bg, {{"op", "info"}, {"id", 5}}, "");
  ASSERT_TRUE(third);
  EXPECT_EQ(integer(third->Header, "id", 0, 10), 5);
}

TEST(ResidentNativeProcess, HiddenRowsTravelBothWays) {
  auto later = startFake(1);
  ASSERT_TRUE(later);
  ASSERT_TRUE(later->request(bg, {{"op", "open"}, {"session", "s"}}, ""));
  // One hidden row is 5120 values of 4 bytes, 20480 bytes in all.
  std::string row(5120 * 4, '\0');
  auto step = later->request(bg, {{"op", "forward"}, {"session", "s"}, {"position", 0}, {"count", 1}}, row);
  ASSERT_TRUE(step) << step.error().message();
  EXPECT_EQ(text(step->Header, "kind"), "token");
  // The reply's position is the next free one: starting at 0 with a count of 1 gives 1.
  EXPECT_EQ(integer(step->Header, "position", 0, 512), 1);

  auto first = startFake(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->request(bg, {{"op", "open"}, {"session", "s"}}, ""));
  auto hidden = first->request(bg, {{"op", "forward"}, {"session", "s"}, {"position", 0}, {"tokens", Array{1, 2}}}, "");
  ASSERT_TRUE(hidden) << hidden.error().message();
  // Two tokens give two rows: 2 x 5120 x 4 = 40960 bytes.
  EXPECT_EQ(hidden->Payload.size(), 2u * 5120 * 4);
}

TEST(ResidentNativeProcess, AReplyForAnotherIdClosesTheProcess) {
  auto proc = startFake(0, "info:set=id=\"n7\"");
  ASSERT_TRUE(proc);
  EXPECT_TRUE(unavailable(proc->request(bg, {{"op", "info"}}, "")));
  EXPECT_TRUE(proc->done().isSet()) << "closed before the failure is returned";
  // The request limit is 30 seconds here, so an answer within one second shows that the second
  // request did not wait for the runtime.
  auto start = core::Clock::now();
  EXPECT_TRUE(unavailable(proc->request(bg, {{"op", "tokenize"}, {"text", "x"}}, "")));
  EXPECT_LT(core::Clock::now() - start, 1s) << "a closed process fails at once";
}

TEST(ResidentNativeProcess, RefusalsCarryTheRuntimesCodeWhenWellFormed) {
  // 80 characters is the longest code passed on; the case with one more "b" has 81 and falls back
  // to the general code.
  const std::string code80 = "a" + std::string(79, 'b');
  struct codeCase {
    std::vector<std::string> actions;  // what the runtime does with the request
    std::string code;                  // what the caller sees
  };
  // A code reaches the caller only if it starts with a lower-case letter and goes on with
  // lower-case letters, digits or underscores. A refusal with a malformed, missing or non-text
  // code is still a refusal, reported as stage_request_failed.
  const std::vector<codeCase> cases = {
      {{"refuse=session_busy"}, "session_busy"},
      {{"refuse=x"}, "x"},
      {{"refuse=out_of_memory_2"}, "out_of_memory_2"},
      {{"refuse=" + code80}, code80},
      {{"refuse=" + code80 + "b"}, "stage_request_failed"},
      {{"refuse=Bad_code"}, "stage_request_failed"},
      {{"refuse=has space"}, "stage_request_failed"},
      {{"refuse=9lives"}, "stage_request_failed"},
      {{"refuse=_x"}, "stage_request_failed"},
      {{"set=ok=false"}, "stage_request_failed"},
      {{"set=ok=false", "set=error=5"}, "stage_request_failed"},
  };
  // One process serves the whole table, so each rule is tied to the request that it is meant for.
  // Requests count from 1: the last case, at index 10, becomes
  // "tokenize:set=ok=false@11;tokenize:set=error=5@11;". The loop below must therefore send
  // exactly one tokenize request per case, in table order.
  std::string rules;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const auto& action : cases[i].actions) rules += "tokenize:" + action + "@" + std::to_string(i + 1) + ";";
  }
  auto proc = startFake(0, rules);
  ASSERT_TRUE(proc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions.front());
    auto r = proc->request(bg, {{"op", "tokenize"}, {"text", "a"}}, "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(stageRequestFailed()));
    ASSERT_NE(r.error().as<NativeRequestError>(), nullptr);
    EXPECT_EQ(r.error().as<NativeRequestError>()->code, c.code);
    EXPECT_EQ(r.error().message(), c.code);
  }
  // This is the twelfth tokenize request, which no rule matches.
  EXPECT_TRUE(proc->request(bg, {{"op", "tokenize"}, {"text", "a"}}, "")) << "refusals leave the runtime usable";
}

TEST(ResidentNativeProcess, BrokenRepliesCloseTheProcess) {
  // "ok" has to be a real boolean: the text "true" and the number 1 are as broken as a missing
  // field. Each rule needs a new process, because the first broken reply ends the old one.
  for (std::string rule : {"info:unset=ok", "info:set=ok=\"true\"", "info:set=ok=1", "info:unset=id", "info:crash"}) {
    SCOPED_TRACE(rule);
    auto proc = startFake(0, rule);
    ASSERT_TRUE(proc);
    EXPECT_TRUE(unavailable(proc->request(bg, {{"op", "info"}}, "")));
    EXPECT_TRUE(proc->done().isSet());
    EXPECT_TRUE(unavailable(proc->request(bg, {{"op", "info"}}, "")));
  }
}

TEST(ResidentNativeProcess, AFrameThatCannotBeEncodedLeavesTheProcessUsable) {
  auto proc = startFake(1);
  ASSERT_TRUE(proc);
  // One byte over the payload limit. The error blames the frame, not the process, and the info
  // request afterwards shows that the exchange is still in step.
  auto r = proc->request(bg, {{"op", "forward"}}, std::string(kMaxPayloadBytes + 1, '\0'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(invalidStageFrame()));
  EXPECT_TRUE(proc->request(bg, {{"op", "info"}}, ""));
}

TEST(ResidentNativeProcess, ConcurrentCallersAreServedOneAtATime) {
  auto proc = startFake(0);
  ASSERT_TRUE(proc);
  // What each text tokenizes to, asked one at a time.
  std::vector<Value> expected;
  // Each caller gets a text of its own, so a reply handed to the wrong thread shows up as the
  // wrong tokens.
  for (int t = 0; t < 4; ++t) {
    auto r = proc->request(bg, {{"op", "tokenize"}, {"text", "caller " + std::to_string(t)}}, "");
    ASSERT_TRUE(r);
    expected.push_back(*lookup(r->Header, "tokens"));
  }
  std::atomic<int> wrong = 0;
  {
    // The inner block ends the lifetime of the threads: destroying a jthread joins it, so all 200
    // requests are finished before the counter is read.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop changes it while earlier threads
      // are still running.
      callers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          std::string id = "c" + std::to_string(t) + "_" + std::to_string(i);
          auto r = proc->request(bg, {{"op", "tokenize"}, {"id", id}, {"text", "caller " + std::to_string(t)}}, "");
          // The failure test comes first, since a failed result has no header to look into.
          if (!r || text(r->Header, "id") != id || *lookup(r->Header, "tokens") != expected[t]) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(proc->done().isSet());
}

TEST(ResidentNativeProcess, ARuntimeThatNeverAnswersIsStoppedAtTheTimeLimit) {
  auto proc = startFake(0, "info:hang", 300ms);
  ASSERT_TRUE(proc);
  auto start = core::Clock::now();
  EXPECT_TRUE(unavailable(proc->request(bg, {{"op", "info"}}, "")));
  // The lower bound shows that the request really waited for its limit and did not fail early for
  // another reason.
  EXPECT_GE(core::Clock::now() - start, 300ms);
  EXPECT_LT(core::Clock::now() - start, kPatience);
  EXPECT_TRUE(proc->done().isSet());
}

TEST(ResidentNativeProcess, ACallerThatGivesUpStopsTheRuntime) {
  auto proc = startFake(0, "info:hang");
  ASSERT_TRUE(proc);
  auto [ctx, cancel] = core::withCancel(bg);
  // The request blocks this thread until it ends, so the cancellation has to come from another
  // one.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  EXPECT_TRUE(unavailable(proc->request(ctx, {{"op", "info"}}, "")));
  EXPECT_TRUE(proc->done().isSet());
}

TEST(ResidentNativeProcess, CloseIsSafeTwiceAndDuringARequest) {
  // The limit of 60 seconds lies well beyond the 20 seconds of patience, so a request that ended
  // only at its limit would fail the time check below.
  auto proc = startFake(0, "info:hang", 60s);
  ASSERT_TRUE(proc);
  // Starts as an error that does not count as unavailable, so the check below passes only if the
  // thread stored a result. It is declared before the thread that writes to it and so outlives it.
  core::Result<Frame> pending = core::fail("not run");
  auto start = core::Clock::now();
  std::jthread caller([&] { pending = proc->request(bg, {{"op", "info"}}, ""); });
  std::this_thread::sleep_for(100ms);
  // Two threads close at about the same time while the request is still waiting; a third close
  // follows once the process is gone.
  std::jthread other([&] { proc->close(); });
  proc->close();
  other.join();
  // Nothing else guards the pending result, so the thread must be joined before the result is
  // read.
  caller.join();
  EXPECT_TRUE(unavailable(pending));
  EXPECT_LT(core::Clock::now() - start, kPatience) << "the pending request ends with the process, not its limit";
  EXPECT_TRUE(proc->done().isSet());
  proc->close();
  EXPECT_TRUE(unavailable(proc->request(bg, {{"op", "info"}}, "")));
}

TEST(ResidentNativeProcess, KeepsTheTailOfTheRuntimesDiagnostics) {
  // 10000 bytes are more than the 8192 that are kept, so anything written earlier, such as
  // messages from loading, is pushed out and only "x" remains.
  auto proc = startFake(0, "info:stderr=10000");
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->request(bg, {{"op", "info"}}, ""));
  proc->close();  // once the process is gone, everything it wrote has been read
  auto text = proc->diagnostics();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(8192, 'x'));

  auto quiet = startFake(1);
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(quiet->request(bg, {{"op", "info"}}, ""));  // it has loaded its stage
  quiet->close();
  EXPECT_NE(quiet->diagnostics()->find("layers 48-64 loaded"), std::string::npos) << *quiet->diagnostics();
}

TEST(ResidentNativeProcess, TheRuntimeGetsExactlyTheGivenEnvironmentInItsOwnFolder) {
  std::vector<std::string> env = {"TESSARYN_FAKE_STAGE=info:report", "ONLY_THIS=1"};
  // Launched directly, because this test needs the exact environment list, without anything a
  // helper might add.
  auto proc = launchNativeWith(fakestage::fakeStageConfig(0), env, 30s);
  ASSERT_TRUE(proc);
  auto info = (*proc)->request(bg, {{"op", "info"}}, "");
  ASSERT_TRUE(info);
  Value environment = *lookup(info->Header, "environment");
#ifdef _WIN32
  // Wine's loader adds entries of its own to every process it starts, whatever environment it was given.
  ASSERT_TRUE(environment.array());
  Array given;
  for (const auto& entry : *environment.array()) {
    // The name is the part before "="; an entry without "=" counts as a name in full.
    const std::string name = entry.string() ? entry.string()->substr(0, entry.string()->find('=')) : "";
    if (!name.starts_with("WINE") && name != "SystemDrive" && name != "SystemRoot") given.push_back(entry);
  }
  environment = given;
#endif
  // Anything inherited from the test's own environment would appear here as an extra entry.
  EXPECT_EQ(environment, Value(Array{"TESSARYN_FAKE_STAGE=info:report", "ONLY_THIS=1"}));
  EXPECT_EQ(text(info->Header, "workingDir"), std::filesystem::canonical(fakestage::fakeRuntime().parent_path()).string());
}

TEST(ResidentNativeProcess, LaunchNativeRunsTheConfiguredStage) {
  Config c;
  c.Runtime = fakestage::fakeRuntime();
  c.Model = fakestage::fakeStageFile(1);
  c.Context = 256;
  // The four numbers all differ, so two settings passed in each other's place would be noticed.
  c.Slots = 1;
  c.Threads = 3;
  c.GPULayers = 7;
  auto proc = launchNative(c);
  ASSERT_TRUE(proc) << proc.error().message();
  auto info = (*proc)->request(bg, {{"op", "info"}}, "");
  ASSERT_TRUE(info);
  EXPECT_EQ(integer(info->Header, "context", 0, 5000), 256);
  EXPECT_EQ(integer(info->Header, "slots", 0, 5), 1);
  EXPECT_EQ(integer(info->Header, "threads", 0, 5), 3);
  EXPECT_EQ(integer(info->Header, "gpuLayers", 0, 1000), 7);
  EXPECT_EQ(integer(info->Header, "start", 0, 1000), 48);
  EXPECT_TRUE((*proc)->diagnostics()) << "the native process keeps diagnostics";
}

TEST(ResidentNativeProcess, AStartThatFailsIsUnavailable) {
  Config c = fakestage::fakeStageConfig(0);
  c.Runtime = "/nonexistent/tessaryn-stage";
  auto missing = launchNativeWith(c, {}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(nativeStageUnavailable()));
}

#ifndef _WIN32
// The runtime's own child is made with fork and watched through /proc; on Windows the platform layer's
// tests show that a job ends everything the child started.

// Whether `pid` has ended: gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  // The stat line reads like "123 (name) S 1 ...", with the state letter after the name. The name
  // may itself hold spaces and parentheses, so the search goes for the last ")" and the letter two
  // places on: in "7 (a) b) Z 1" that finds "Z".
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls because the runtime writes the file some time after it starts; until a positive number can
// be read the file counts as not ready. Returns 0 when patience runs out.
pid_t grandchildOf(const std::filesystem::path& pidFile) {
  auto deadline = core::Clock::now() + kPatience;
  while (core::Clock::now() < deadline) {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

bool endsWithin(pid_t pid, std::chrono::seconds bound) {
  auto deadline = core::Clock::now() + bound;
  while (!ended(pid)) {
    if (core::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ResidentNativeProcess, StoppingEndsEverythingTheRuntimeStarted) {
  testsupport::TempDir dir;
  for (std::string rules : {"", "info:crash"}) {
    SCOPED_TRACE(rules.empty() ? "closed" : "crashed");
    // Each round has a file of its own, or the second could read the pid left by the first.
    auto pidFile = dir.path() / ("grandchild" + rules);
    auto proc = startFake(0, rules, 30s, {"TESSARYN_FAKE_STAGE_GRANDCHILD=" + pidFile.string()});
    ASSERT_TRUE(proc);
    pid_t grandchild = grandchildOf(pidFile);
    ASSERT_GT(grandchild, 0);
    // Without this check a grandchild that had died early would make the final one pass for
    // nothing.
    EXPECT_FALSE(ended(grandchild));
    if (rules.empty()) {
      proc->close();
    } else {
      // The runtime dies by itself while its child still holds its pipes: the exit is still noticed.
      EXPECT_TRUE(unavailable(proc->request(bg, {{"op", "info"}}, "")));
      EXPECT_TRUE(proc->done().waitFor(kPatience));
    }
    EXPECT_TRUE(endsWithin(grandchild, kPatience));
  }
}

#endif

}  // namespace
}  // namespace residentclient
