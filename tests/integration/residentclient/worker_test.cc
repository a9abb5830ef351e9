// The stage worker against the fake coordinator's stage link and the fake stage runtime.
#include "residentclient/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fakes/coordinator/fake_coordinator.h"
#include "integration/residentclient/fake_stage.h"
#include "residentclient/errors.h"
#include "residentclient/profiles.h"
#include "support/eventually.h"
#include "support/fault_proxy.h"

namespace residentclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Not the token `pinnedStageConfig` fills in, which is 64 times 'a'. The coordinator registers its
// provider under this one, so `config()` must overwrite the token for the worker to be let in.
const std::string kToken(64, 'b');

// Events as the worker reports them.
class eventLog {
 public:
  // The callback runs on the worker's thread and holds a bare pointer to this log, so the log must
  // outlive that thread. It keeps the event name and drops the other three arguments.
  Notify notify() {
    return [this](const std::string&, int64_t, const std::string& event, const std::string&) {
      std::lock_guard lock(mu_);
      events_.push_back(event);
      cv_.notify_all();
    };
  }
  // Returns a copy taken under the lock, so a test can walk through it while the worker goes on
  // appending.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until `event` has been seen `count` times.
  bool waitFor(const std::string& event, std::size_t count = 1, std::chrono::milliseconds bound = 20s) {
    std::unique_lock lock(mu_);
    // The log is never cleared, so `count` runs from the worker's start: "ready" with 2 means the
    // second one ever. The condition is tested before any waiting, so a bound of 0ms merely asks
    // whether the event has already happened.
    return cv_.wait_for(lock, bound, [&] { return std::count(events_.begin(), events_.end(), event) >= long(count); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Runs the real worker on its own thread between a fake coordinator and the fake stage runtime.
// `SetUp` starts the coordinator and registers a provider; a test then starts the worker, takes
// the coordinator's end of the link with `waitStageLink` and drives requests through it. What the
// worker does is seen through the event log, the link and, once it has ended, `result`. Each test
// starts the worker itself, because several first have to script replies or put a proxy in the
// path.
class StageWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakes::FakeCoordinator::start();
    ASSERT_TRUE(started);
    coordinator = std::move(*started);
    // The coordinator hands out the worker's ID, which is part of the path the worker dials, so it
    // must be known before `config()` is called.
    workerID = coordinator->addProvider(kToken, "0x" + std::string(40, 'a'));
  }
  void TearDown() override {
    // The worker goes first: if the coordinator stopped under it, it would take that for a lost
    // link and start reconnecting.
    stopWorker();
    coordinator->stop();
  }

  // Also copies the stage file into `dir`, overwriting an earlier copy, so it can be called more
  // than once in a test.
  Config config(int64_t index = 0) {
    Config c = fakestage::pinnedStageConfig(index, dir.path(), coordinator->wsOrigin() + "/api/ai/shared");
    c.WorkerID = workerID;
    c.Token = kToken;
    return c;
  }

  // Starts the worker on its own thread with the fake runtime scripted by `rules`.
  void startWorker(const std::string& rules = "", WorkerTiming timing = fastTiming()) {
    startWorkerWith(config(), rules, timing);
  }
  void startWorkerWith(const Config& c, const std::string& rules = "", WorkerTiming timing = fastTiming()) {
    // `rules` is captured by value because the launcher is used on the worker's thread, after this
    // function has returned.
    Launcher launch = [rules](const Config& c) -> core::Result<std::unique_ptr<StageProcess>> {
      std::vector<std::string> env;
      if (!rules.empty()) env.push_back("TESSARYN_FAKE_STAGE=" + rules);
      auto proc = launchNativeWith(c, env, 10s);
      if (!proc) return core::fail(proc.error());
      return std::unique_ptr<StageProcess>(std::move(*proc));
    };
    // The configuration, launcher and timing are copied into the thread, since the caller's
    // objects may be gone while it runs.
    worker = std::jthread([this, launch, timing, c] {
      result = runWorker(run.ctx, c, launch, events.notify(), timing);
      // Set after `result` is stored, so a test that has waited for `finished` can read `result`
      // without a race.
      finished.set();
    });
  }

  // Shortens the waits so that a reconnect fits into a test: doubling from 20 ms gives 20, 40, 80
  // and then 100 ms at the cap, where the defaults begin at a second.
  static WorkerTiming fastTiming() {
    WorkerTiming t;
    t.reconnectBase = 20ms;
    t.backoffCap = 100ms;
    t.welcomeWait = 500ms;
    return t;
  }

  // Cancelling has to come before the join, because a healthy worker runs until its context ends.
  // A second call does nothing more, so a test may stop the worker itself and leave `TearDown` to
  // call this again.
  void stopWorker() {
    run.cancel();
    if (worker.joinable()) worker.join();
  }

  std::unique_ptr<fakes::FakeCoordinator> coordinator;
  std::string workerID;
  testsupport::TempDir dir;
  core::ContextAndCancel run = core::withCancel(core::Context::background());
  eventLog events;
  // Must be joined by `stopWorker` rather than by its destructor: `result` and `finished` are
  // declared later, so they are destroyed earlier, and the thread writes to both.
  std::jthread worker;
  // Written by the worker's thread; read it only after `finished` is set or `stopWorker` has
  // returned.
  core::Result<void> result;
  core::Event finished;
};

TEST_F(StageWorker, GreetsServesSessionsAndRelaysRepliesExactly) {
  startWorker();
  auto link = coordinator->waitStageLink(20s);
  ASSERT_TRUE(link);
  const auto& hello = link->hello().header;
  EXPECT_EQ(hello["stage"], 0);
  EXPECT_EQ(hello["modelHash"], pinnedStage(0)->SHA256);
  EXPECT_EQ(hello["probePassed"], true);
  EXPECT_TRUE(hello["info"]["id"].is_null());
  ASSERT_TRUE(events.waitFor("ready"));

  ASSERT_TRUE(link->open("s1"));
  ASSERT_TRUE(link->open("s2"));
  auto step = link->forwardTokens("s1", 0, {11, 12});
  ASSERT_TRUE(step) << step.error().message();
  EXPECT_EQ(step->header["kind"], "hidden");
  // Two tokens went in, so the payload is twice 5120 * 4 bytes, 40,960 in all.
  EXPECT_EQ(step->payload.size(), 2u * 5120 * 4);
  ASSERT_TRUE(link->close("s1"));
  ASSERT_TRUE(link->close("s2"));
  // The worker reports from its own thread, so the log is compared only once the second "ready" is
  // in. Five requests leave just two "computing" entries and one more "ready": events are not
  // reported per request.
  ASSERT_TRUE(events.waitFor("ready", 2));
  auto seen = events.events();
  std::vector<std::string> expected = {"verifying_stage", "loading_stage", "stage_verified", "connected",
                                       "ready",           "computing",     "computing",      "ready"};
  EXPECT_EQ(seen, expected);

  // A refusal travels back as an error reply and the link stays up.
  auto refused = link->call({{"op", "close"}, {"session", "nobody"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header["ok"], false);
  EXPECT_EQ(refused->header["error"], "unknown_session");
  EXPECT_FALSE(link->closed());

  // Joining first makes `result` readable and the log final. Being cancelled counts as a normal
  // end, not an error.
  stopWorker();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(events.events().back(), "stopped");
}

TEST_F(StageWorker, MalformedRequestDropsTheLinkBeforeTheRuntimeSeesIt) {
  // The runtime crashes on the first open after the startup probe's: seeing the malformed one would end
  // the worker.
  startWorker("open:crash@2");
  auto link = coordinator->waitStageLink(20s);
  ASSERT_TRUE(link);
  // The extra field is what makes this request malformed. It is sent raw, without waiting for a
  // reply, because the worker answers by dropping the link.
  link->send({{"id", "r1"}, {"op", "open"}, {"session", "s"}, {"extra", 1}});
  EXPECT_TRUE(link->waitClosed(10s));
  auto again = coordinator->waitStageLink(20s);
  ASSERT_TRUE(again) << "the worker should reconnect after a dropped link";
  // An answer here needs a living runtime, so the malformed open cannot have triggered the
  // scripted crash.
  EXPECT_TRUE(again->tokenize("Hi"));
}

TEST_F(StageWorker, WelcomeMustComeAndBeExact) {
  // Holds for every later link too, so the second and third links below get only the welcome the
  // test sends by hand.
  coordinator->configure([](fakes::CoordinatorSettings& s) { s.sendWelcome = false; });
  startWorker();
  auto silent = coordinator->waitStageLink(20s);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->waitClosed(10s)) << "no welcome: the link is dropped after the wait";

  auto wrong = coordinator->waitStageLink(20s);
  ASSERT_TRUE(wrong) << "and the worker reconnects";
  wrong->send({{"id", "welcome"}, {"op", "welcome"}, {"ok", false}});
  EXPECT_TRUE(wrong->waitClosed(2s));

  auto right = coordinator->waitStageLink(20s);
  ASSERT_TRUE(right);
  right->sendWelcome();
  EXPECT_TRUE(events.waitFor("ready"));
}

TEST_F(StageWorker, AFifthRequestInFlightDropsTheLink) {
  // The delay keeps the first forwards unanswered while the rest arrive; without it they might
  // never pile up.
  startWorker("forward:delay=300");
  auto link = coordinator->waitStageLink(20s);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->open("s"));
  // Six are sent although the fifth is already one too many: even if one were answered early, five
  // would still be in flight.
  for (int i = 0; i < 6; ++i) {
    link->send({{"id", "f" + std::to_string(i)}, {"op", "forward"}, {"session", "s"}, {"position", 0}, {"tokens", {1}}});
  }
  EXPECT_TRUE(link->waitClosed(10s));
  EXPECT_TRUE(coordinator->waitStageLink(20s));
}

TEST_F(StageWorker, SessionsLeftOpenByADroppedLinkAreClosedOnTheRuntime) {
  startWorker();
  auto link = coordinator->waitStageLink(20s);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->open("s1"));
  ASSERT_TRUE(link->open("s2"));
  link->drop();
  auto again = coordinator->waitStageLink(20s);
  ASSERT_TRUE(again);
  // Both slots are free again, so the old sessions were closed before the new link.
  auto reopened = again->open("s1");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->header["ok"], true);
  // With "s1" open this takes the second slot. Had either old session survived the drop, one of
  // these two opens would have been refused.
  EXPECT_EQ(again->open("s3")->header["ok"], true);
}

TEST_F(StageWorker, AuthorizationRefusalsEndTheWorkerOtherRefusalsAreRetried) {
  const std::string path = "/api/ai/shared/worker/" + workerID;
  // One-time replies are used up in order: the first dial gets the 500, the second the 404, and
  // the third reaches the stage link.
  coordinator->once(path, fakes::Reply::error(500, "busy"));
  coordinator->once(path, fakes::Reply::error(404, "no such worker"));
  startWorker();
  auto link = coordinator->waitStageLink(20s);
  ASSERT_TRUE(link) << "500 and 404 are retried";
  // 1008 is WebSocket's policy violation code. The worker treats it like a refused token and ends,
  // whereas a plain drop makes it reconnect.
  link->closeLink(1008, "policy");
  ASSERT_TRUE(finished.waitFor(20s));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(sharedStageAuthorizationRejected()));
  EXPECT_EQ(result.error().as<DiagnosticError>(), nullptr) << "a refusal by the coordinator carries no runtime output";
}

TEST_F(StageWorker, AHandshakeRefusedWith401StopsAtOnce) {
  const std::string path = "/api/ai/shared/worker/" + workerID;
  coordinator->once(path, fakes::Reply::error(401, "unknown token"));
  startWorker();
  ASSERT_TRUE(finished.waitFor(20s));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(sharedStageAuthorizationRejected()));
  EXPECT_EQ(result.error().as<DiagnosticError>(), nullptr) << "a refusal by the coordinator carries no runtime output";
  // A single request shows that the 401 was not retried.
  EXPECT_EQ(coordinator->requests(path).size(), 1u);
}

TEST_F(StageWorker, ARuntimeThatDiesEndsTheWorker) {
  startWorker("tokenize:crash@2");  // the first is the startup probe's
  auto link = coordinator->waitStageLink(20s);
  ASSERT_TRUE(link);
  (void)link->tokenize("Hi");
  // Nothing cancels the run here, so it is the runtime's death that ends the worker; a lost link
  // alone would have led to another dial.
  ASSERT_TRUE(finished.waitFor(20s));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(nativeStageUnavailable()));
  // The runtime said on its way what it had loaded; that output travels with its failure.
  const auto* diagnostic = result.error().as<DiagnosticError>();
  ASSERT_NE(diagnostic, nullptr);
  EXPECT_NE(diagnostic->tail.find("loaded"), std::string::npos) << diagnostic->tail;
}

TEST_F(StageWorker, ALinkWhosePathFallsSilentIsDroppedWithinTheSilenceLimitAndDialledAgain) {
  testsupport::FaultProxy proxy(coordinator->port());
  Config c = config();
  // The worker dials the proxy instead of the coordinator, so the test can silence the path while
  // both ends stay up.
  c.Coordinator = "ws://127.0.0.1:" + std::to_string(proxy.port()) + "/api/ai/shared";
  WorkerTiming timing = fastTiming();
  timing.liveness = {100ms, 300ms};  // the release's 15 s and 35 s, scaled down
  startWorkerWith(c, "", timing);
  auto first = coordinator->waitStageLink(20s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(events.waitFor("ready"));
  // Quiet for several silence limits: the coordinator's pongs keep the link.
  std::this_thread::sleep_for(4 * timing.liveness.silenceLimit);
  EXPECT_FALSE(events.waitFor("reconnecting", 1, 0ms)) << "a quiet link to a live coordinator must hold";

  proxy.blackhole();
  auto silentFrom = core::Clock::now();
  // The connection is not closed, only mute, so the worker has nothing but its silence limit to
  // notice by. The extra 2 s is slack for a busy machine.
  ASSERT_TRUE(events.waitFor("reconnecting", 1, timing.liveness.silenceLimit + 2s));
  EXPECT_LT(core::Clock::now() - silentFrom, timing.liveness.silenceLimit + 2s);
  proxy.pass();
  auto second = coordinator->waitStageLink(20s);
  ASSERT_TRUE(second) << "the worker dials again once the path carries bytes";
  auto opened = second->open("s");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header["ok"], true);
}

// The coordinator going down (open connections reset, new ones refused, as while it restarts): the
// worker says it is reconnecting and keeps dialling with its backoff until the coordinator is back.
TEST_F(StageWorker, ACoordinatorThatGoesDownIsDialledUntilItIsBack) {
  testsupport::FaultProxy proxy(coordinator->port());
  Config c = config();
  c.Coordinator = "ws://127.0.0.1:" + std::to_string(proxy.port()) + "/api/ai/shared";
  startWorkerWith(c);
  ASSERT_TRUE(coordinator->waitStageLink(20s));
  ASSERT_TRUE(events.waitFor("ready"));

  // Refusing starts before the cut. The other way round, the worker, which redials after about 20
  // ms, could get a new connection through in between.
  proxy.refuse();
  proxy.cut();
  ASSERT_TRUE(events.waitFor("reconnecting", 1, 5s));
  const int refusedBefore = proxy.accepted();
  // The proxy counts the connections it refuses as well. Three more of them show a continuing loop
  // rather than a single retry.
  ASSERT_TRUE(testsupport::eventually([&] { return proxy.accepted() >= refusedBefore + 3; }, 10s))
      << "the worker gave up dialling while the coordinator was down";
  proxy.refuse(false);
  auto back = coordinator->waitStageLink(20s);
  ASSERT_TRUE(back) << "the worker dials again once the coordinator is back";
  auto opened = back->open("s");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header["ok"], true);
}

// A link 150 ms away each way (a far or slow network) is a live link: pings answered late still keep it,
// and requests are answered through it.
TEST_F(StageWorker, ALinkWithLatencyEachWayHoldsAndAnswers) {
  testsupport::FaultProxy proxy(coordinator->port());
  // A round trip now takes at least 300 ms, which stays below the 500 ms that `fastTiming` allows
  // for the welcome.
  proxy.delay(150ms);
  Config c = config();
  c.Coordinator = "ws://127.0.0.1:" + std::to_string(proxy.port()) + "/api/ai/shared";
  WorkerTiming timing = fastTiming();
  timing.liveness = {400ms, 1s};  // the release's 15 s and 35 s, scaled down, still well above a round trip
  startWorkerWith(c, "", timing);
  auto link = coordinator->waitStageLink(20s);
  ASSERT_TRUE(link);
  ASSERT_TRUE(events.waitFor("ready"));
  std::this_thread::sleep_for(4 * timing.liveness.silenceLimit);
  EXPECT_FALSE(events.waitFor("reconnecting", 1, 0ms)) << "a slow live link must hold";
  auto asked = core::Clock::now();
  auto opened = link->open("s");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header["ok"], true);
  EXPECT_GE(core::Clock::now() - asked, 300ms) << "the answer crossed the delay both ways";
}

TEST_F(StageWorker, EveryConnectionOfARunIntroducesTheSameBoot) {
  startWorker();
  auto first = coordinator->waitStageLink(20s);
  ASSERT_TRUE(first);
  const std::string boot = first->hello().header["boot"].get<std::string>();
  // The boot is 32 lowercase hexadecimal digits, made once per run and not once per connection, as
  // the second hello below confirms.
  EXPECT_EQ(boot.size(), 32u);
  EXPECT_EQ(boot.find_first_not_of("0123456789abcdef"), std::string::npos) << boot;
  first->drop();
  auto second = coordinator->waitStageLink(20s);
  ASSERT_TRUE(second) << "the worker reconnects";
  EXPECT_EQ(second->hello().header["boot"], boot);
  auto seen = events.events();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "loading_stage"), 1) << "the stage stayed loaded";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "stage_verified"), 1);
}

TEST_F(StageWorker, AHandshakeRefusedWith403StopsAtOnce) {
  const std::string path = "/api/ai/shared/worker/" + workerID;
  coordinator->once(path, fakes::Reply::error(403, "not allowed"));
  startWorker();
  ASSERT_TRUE(finished.waitFor(20s));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(sharedStageAuthorizationRejected()));
  EXPECT_EQ(coordinator->requests(path).size(), 1u);
  // The worker has finished, so the log is complete and a count of zero is conclusive.
  auto seen = events.events();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "reconnecting"), 0);
}

// A coordinator whose certificate no trusted authority vouches for is refused during the TLS handshake:
// not even the upgrade request (which carries the token) reaches it, and the worker keeps retrying.
TEST_F(StageWorker, ASelfSignedCoordinatorCertificateIsRefusedBeforeTheHandshake) {
  // A second coordinator, with TLS, stands beside the fixture's own, which this test leaves idle.
  fakes::FakeCoordinator::Options options;
  options.https = true;
  auto started = fakes::FakeCoordinator::start(options);
  ASSERT_TRUE(started);
  auto secure = std::move(*started);
  secure->addProvider(kToken, "0x" + std::string(40, 'a'));
  auto origin = secure->httpsOrigin();
  ASSERT_TRUE(origin);
  Config c = config();
  c.Coordinator = "wss://" + origin->substr(std::string("https://").size()) + "/api/ai/shared";
  startWorkerWith(c);
  // Waiting for the third "reconnecting" shows that the refusal repeats and is retried each time.
  ASSERT_TRUE(events.waitFor("reconnecting", 3));
  EXPECT_FALSE(finished.isSet()) << "a refused certificate is retried, not the end of the worker";
  EXPECT_TRUE(secure->requests().empty()) << "nothing may be sent to an unverified coordinator";
  auto seen = events.events();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "connected"), 0);
  // `secure` is local and gone before `TearDown` runs, so the worker dialling it has to be stopped
  // here.
  stopWorker();
  secure->stop();
}

// The argument is how long the last link held. Links that fail at once double the wait: 1000,
// 2000, 4000, 8000, then 15000, because 16000 would pass the cap. A link held for 40 s brings it
// back to 1000, and doubling starts again from there.
TEST(ReconnectBackoff, DoublesToTheCapAndResetsAfterAHeldLink) {
  WorkerTiming t;
  ReconnectBackoff backoff(t);
  std::vector<long> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(backoff.after(0ms).count());
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 15000, 15000}));
  EXPECT_EQ(backoff.after(40s).count(), 1000);
  EXPECT_EQ(backoff.after(0ms).count(), 2000);
}

// The worker's path is joined with exactly one slash, whether or not the configured address ends
// in one or has a path at all, and a bracketed IPv6 host is left as it is.
TEST(StageEndpoint, AppendsTheWorkerToThePath) {
  Config c;
  c.WorkerID = "community-1";
  for (auto [url, want] : {std::pair{"wss://c.example/api/ai/shared", "wss://c.example/api/ai/shared/worker/community-1"},
                           std::pair{"wss://c.example/api/ai/shared/", "wss://c.example/api/ai/shared/worker/community-1"},
                           std::pair{"ws://127.0.0.1:8/", "ws://127.0.0.1:8/worker/community-1"},
                           std::pair{"ws://127.0.0.1:8", "ws://127.0.0.1:8/worker/community-1"},
                           std::pair{"ws://[::1]:8/api/ai/shared", "ws://[::1]:8/api/ai/shared/worker/community-1"}}) {
    c.Coordinator = url;
    EXPECT_EQ(stageEndpoint(c), want);
  }
}

}  // namespace
}  // namespace residentclient
