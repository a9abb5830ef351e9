// The job loop against the fake coordinator and a scripted model server.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/coordinator/fake_coordinator.h"
#include "provider/app/app.h"
#include "provider/coordinator/client.h"
#include "provider/modes/individual/job_loop.h"
#include "support/eventually.h"
#include "support/fault_proxy.h"
#include "support/http_client.h"
#include "support/model_server.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::eventually;
using ::testing::IsEmpty;

const std::string kJobToken(64, 'e');
const std::string kJobPayout = "0x00000000000000000000000000000000000000c4";
const std::string kJobAlias = "tessaryn-demo-qwen";
const std::string kName = "Qwen2.5 1.5B";
const std::string kClaim = "/api/ai/worker/claim";
const std::string kFinish = "/api/ai/worker/finish";

// A stream that adds one word every `every` (for up to 9 s) until the client goes away or the test ends it.
testsupport::Route endlessStream(std::shared_ptr<std::atomic<bool>> end, std::chrono::milliseconds every = 30ms) {
  return [end, every](const net::HttpRequest&, net::HttpResponse& res) {
    res.setHeader("Content-Type", "text/event-stream");
    res.stream = [end, every](const std::function<bool(std::string_view)>& write) {
      for (auto i = 0ms; i < 9s && !*end; i += every) {
        if (!write(testsupport::sseContent(i == 0ms ? "word" : " word"))) return;
        std::this_thread::sleep_for(every);
      }
    };
  };
}

// A stream of `words` words, 30 ms apart, with its usage count and end.
testsupport::Route slowStream(int words) {
  return [words](const net::HttpRequest&, net::HttpResponse& res) {
    res.setHeader("Content-Type", "text/event-stream");
    res.stream = [words](const std::function<bool(std::string_view)>& write) {
      for (int i = 0; i < words; ++i) {
        if (!write(testsupport::sseContent(i == 0 ? "word" : " word"))) return;
        std::this_thread::sleep_for(30ms);
      }
      write(testsupport::sseUsage(words) + testsupport::kSseDone);
    };
  };
}

class JobLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = fakes::FakeCoordinator::start();
    ASSERT_TRUE(c) << c.error().message();
    coord_ = std::move(*c);
    a_ = std::make_unique<App>(dir_.path(), "session", "127.0.0.1:1", coord_->origin());
    coord_->addProvider(kJobToken, kJobPayout, "individual");
    // A readiness report tells the coordinator which model this provider serves, so claims match its jobs.
    json report = {{"protocol", 1},        {"runtime", "b10107"}, {"backend", "Vulkan"},     {"device", "Vulkan0"},
                   {"totalMiB", 8192},     {"freeMiB", 8000},     {"inferencePassed", true}, {"execution", "individual"},
                   {"modelReady", true},   {"model", kJobAlias},     {"modelSha256", std::string(64, 'a')}};
    auto reply = testsupport::httpRequest("POST", coord_->origin() + "/api/ai/worker/capabilities",
                                          {"Content-Type: application/json", "Authorization: Bearer " + kJobToken},
                                          report.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;

    in_.baseURL = model_.baseURL();
    in_.token = kJobToken;
    in_.apiKey = std::string(64, 'a');
    in_.exits = &exits_;
    in_.exited = &exited_;
    in_.model.Alias = kJobAlias;
    in_.model.Name = kName;
    in_.refresh = [this](const core::Context&) -> core::Result<void> {
      ++refreshes_;
      return {};
    };
    in_.policy = LocalPolicy{.poll = 50ms, .heartbeat = 100ms, .partial = 50ms, .retry = 50ms,
                             .finishTimeout = 3s, .stale = 30s, .stoppingFinishBudget = 5s, .retryCap = 200ms};
    in_.stop = [this] { ++stops_; };
  }

  void TearDown() override {
    *endStreams_ = true;
    op_.cancel();
    if (loop_.valid()) loop_.wait();
    EXPECT_THAT(coord_->violations(), IsEmpty());
  }

  // Starts the loop on a thread of its own.
  void run() {
    loop_ = std::async(std::launch::async, [this] { return runJobLoop(op_.ctx, *a_, in_); });
  }
  core::Result<void> result(std::chrono::milliseconds limit = 15s) {
    if (loop_.wait_for(limit) != std::future_status::ready) {
      op_.cancel();
      ADD_FAILURE() << "the job loop did not end";
    }
    return loop_.get();
  }
  State status() {
    return a_->withState([](const State& s) { return s; });
  }
  json onlyFinish() {
    auto finishes = coord_->requests("/api/ai/worker/finish");
    EXPECT_EQ(finishes.size(), 1u);
    return finishes.empty() ? json() : finishes.back().json();
  }
  void offer() { coord_->offerJob(fakes::FakeCoordinator::makeJob(kJobAlias, "Say hello.", 8)); }

  testsupport::TempDir dir_;
  std::unique_ptr<App> a_;
  std::unique_ptr<fakes::FakeCoordinator> coord_;
  testsupport::ScriptedModelServer model_;
  std::shared_ptr<std::atomic<bool>> endStreams_ = std::make_shared<std::atomic<bool>>(false);
  core::Channel<platform::ExitStatus> exits_{1};
  bool exited_ = false;
  std::atomic<int> refreshes_{0};
  std::atomic<int> stops_{0};
  JobLoopInputs in_;
  core::ContextAndCancel op_ = core::withCancel(core::Context::background());
  std::future<core::Result<void>> loop_;
};

TEST_F(JobLoopTest, WaitsThroughEmptyClaimsThenComputesStreamsPartialsAndDelivers) {
  model_.setRoute("/v1/chat/completions", slowStream(8));
  run();
  ASSERT_TRUE(coord_->waitForRequests("/api/ai/worker/claim", 2, 10s));
  ASSERT_TRUE(eventually([&] { return status().Phase == "Serving"; }));
  EXPECT_EQ(status().Detail, kName + " ready in the common work pool. Waiting for matching requests.");
  ASSERT_NE(status().Stats, nullptr);

  offer();
  ASSERT_TRUE(coord_->waitForRequests("/api/ai/worker/finish", 1, 10s));
  ASSERT_TRUE(eventually([&] { return status().Completed == 1; })) << "failed: " << status().Failed;
  op_.cancel();
  auto ended = result();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(core::canceled())) << ended.error().message();

  json finish = onlyFinish();
  EXPECT_EQ(finish["answer"], "word word word word word word word word");
  EXPECT_EQ(finish["completionTokens"], 8);
  State s = status();
  EXPECT_EQ(s.Failed, 0);
  EXPECT_DOUBLE_EQ(s.LastInferenceMs, finish["inferenceMs"].get<double>());
  EXPECT_DOUBLE_EQ(s.LastTokensPerSecond, 8 * 1000.0 / finish["inferenceMs"].get<double>());

  // Partials carry the whole answer so far, each one longer than the one before.
  auto partials = coord_->requests("/api/ai/worker/partial");
  ASSERT_GE(partials.size(), 2u);
  std::size_t previous = 0;
  for (const auto& p : partials) {
    std::string answer = p.json()["answer"];
    EXPECT_GT(answer.size(), previous);
    EXPECT_TRUE(std::string(finish["answer"]).starts_with(answer));
    EXPECT_EQ(p.json()["id"], finish["id"]);
    previous = answer.size();
  }
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(exited_);
}

TEST_F(JobLoopTest, ShowsReconnectingWhileClaimsFailTransiently) {
  in_.policy.poll = 200ms;
  for (int i = 0; i < 5; ++i) coord_->once("/api/ai/worker/claim", fakes::Reply::error(500, "down"));
  run();
  ASSERT_TRUE(coord_->waitForRequests("/api/ai/worker/claim", 2, 10s));
  EXPECT_EQ(status().Phase, "Reconnecting");
  EXPECT_EQ(status().Detail, "Coordinator unavailable. The loaded model is retained while reconnecting.");
  EXPECT_TRUE(eventually([&] { return status().Phase == "Serving"; }));
  op_.cancel();
  EXPECT_FALSE(result());
}

TEST_F(JobLoopTest, PermanentClaimFailuresEndTheLoop) {
  for (int code : {403, 404}) {
    coord_->once("/api/ai/worker/claim", fakes::Reply::error(code, "refused"));
    auto ended = runJobLoop(op_.ctx, *a_, in_);
    ASSERT_FALSE(ended);
    const auto* http = ended.error().as<CoordinatorHTTPError>();
    ASSERT_NE(http, nullptr) << ended.error().message();
    EXPECT_EQ(http->StatusCode, code);
  }
  EXPECT_EQ(stops_, 2);
}

TEST_F(JobLoopTest, AnInvalidLeaseEndsTheLoopWithoutAResult) {
  json shortLease = fakes::FakeCoordinator::makeJob(kJobAlias, "Say hello.");
  shortLease["lease"] = std::string(63, 'a');
  json plainId = fakes::FakeCoordinator::makeJob(kJobAlias, "Say hello.");
  plainId["id"] = std::string(plainId["id"]).substr(2) + "ab";
  json noLeaseEnd = fakes::FakeCoordinator::makeJob(kJobAlias, "Say hello.");
  noLeaseEnd["leaseUntil"] = 0;
  for (const json& work : {shortLease, plainId, noLeaseEnd}) {
    coord_->once("/api/ai/worker/claim", fakes::Reply::json(200, {{"job", work}}));
    auto ended = runJobLoop(op_.ctx, *a_, in_);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), kInvalidJobLease) << work.dump();
  }
  EXPECT_THAT(coord_->requests("/api/ai/worker/finish"), IsEmpty());
  EXPECT_THAT(coord_->requests("/api/ai/worker/partial"), IsEmpty());
  EXPECT_EQ(status().Failed + status().Completed, 0);
}

// A JavaScript coordinator writes a user's broken text as escaped lone surrogates. Such a job is leased
// to this provider like any other, so it must be run and its result delivered, not dropped as an
// unreadable claim while the provider keeps claiming.
TEST_F(JobLoopTest, AJobWithEscapedLoneSurrogatesIsRunAndDelivered) {
  in_.policy.partial = 30s;  // the lease exists only in the scripted claim below, so no partial is sent
  json work = fakes::FakeCoordinator::makeJob(kJobAlias, "PROMPT");
  std::string claim = json{{"job", work}}.dump();
  claim.replace(claim.find("PROMPT"), 6, R"(broken \ud800 text \udc00)");
  coord_->once("/api/ai/worker/claim", fakes::Reply::text(200, claim, "application/json"));
  coord_->once("/api/ai/worker/finish", fakes::Reply::json(200, json::object()));
  run();
  ASSERT_TRUE(coord_->waitForRequests("/api/ai/worker/finish", 1, 10s)) << "the job was never delivered";
  ASSERT_TRUE(eventually([&] { return status().Completed == 1; })) << "failed: " << status().Failed;
  op_.cancel();
  EXPECT_FALSE(result());

  json finish = onlyFinish();
  EXPECT_EQ(finish["id"], work["id"]);
  EXPECT_EQ(finish["lease"], work["lease"]);
  EXPECT_FALSE(finish.contains("error"));
  // The model saw the text with U+FFFD where the broken halves were.
  const std::string decoded = "broken \xEF\xBF\xBD text \xEF\xBF\xBD";
  bool seen = false;
  for (const auto& r : model_.requests()) seen = seen || r.body.find(decoded) != std::string::npos;
  EXPECT_TRUE(seen);
}

// A leased job whose members do not decode cannot be run, but it is this provider's all the same: each
// one is reported failed under its own id and lease, and the loop goes on to the next job.
TEST_F(JobLoopTest, ALeasedJobThatDoesNotDecodeIsReportedFailedAndTheLoopGoesOn) {
  struct malformed {
    const char* what;
    const char* member;
    json value;
  };
  const std::vector<malformed> cases = {
      {"messages not an array", "messages", "Say hello."},
      {"messages an object", "messages", {{"role", "user"}, {"content", "Say hello."}}},
      {"a message that is not an object", "messages", json::array({7})},
      {"a message member that is not a string", "messages", json::array({{{"role", "user"}, {"content", 7}}})},
      {"maxTokens a string", "maxTokens", "8"},
      {"maxTokens a fraction", "maxTokens", 8.5},
      {"maxTokens a boolean", "maxTokens", true},
      {"leaseUntil a string", "leaseUntil", "soon"},
  };
  std::vector<json> offered;
  for (const auto& c : cases) {
    json work = fakes::FakeCoordinator::makeJob(kJobAlias, "Say hello.");
    work[c.member] = c.value;
    offered.push_back(work);
    coord_->offerJob(work);
  }
  offer();
  run();
  ASSERT_TRUE(coord_->waitForRequests("/api/ai/worker/finish", cases.size() + 1, 10s))
      << coord_->requests("/api/ai/worker/finish").size() << " results delivered";
  ASSERT_TRUE(eventually([&] { return status().Completed == 1; })) << "failed: " << status().Failed;
  op_.cancel();
  EXPECT_FALSE(result());

  auto finishes = coord_->requests("/api/ai/worker/finish");
  ASSERT_EQ(finishes.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json finish = finishes[i].json();
    EXPECT_EQ(finish, json({{"id", offered[i]["id"]}, {"lease", offered[i]["lease"]}, {"error", "inference_failed"}}))
        << cases[i].what;
  }
  EXPECT_TRUE(finishes.back().json().contains("answer"));
  EXPECT_EQ(status().Failed, static_cast<int64_t>(cases.size()));
  // Only the well-formed job reached the model.
  std::size_t chats = 0;
  for (const auto& r : model_.requests()) chats += r.target == "/v1/chat/completions";
  EXPECT_EQ(chats, 1u);
}

// Without an id and lease of the right form there is nothing to report a job under: such a reply stays a
// passing claim failure, and the next claim is served as usual.
TEST_F(JobLoopTest, AClaimWithoutAReadableJobLeaseIsAPassingFailure) {
  json work = fakes::FakeCoordinator::makeJob(kJobAlias, "Say hello.");
  work["maxTokens"] = "8";
  json idNumber = work;
  idNumber["id"] = 7;
  json noLease = work;
  noLease.erase("lease");
  json shortLease = work;
  shortLease["lease"] = std::string(63, 'a');
  for (const json& unreadable : {idNumber, noLease, shortLease}) {
    coord_->once("/api/ai/worker/claim", fakes::Reply::json(200, {{"job", unreadable}}));
  }
  offer();
  run();
  ASSERT_TRUE(coord_->waitForRequests("/api/ai/worker/finish", 1, 10s));
  ASSERT_TRUE(eventually([&] { return status().Completed == 1; })) << "failed: " << status().Failed;
  op_.cancel();
  EXPECT_FALSE(result());
  EXPECT_TRUE(onlyFinish().contains("answer"));
  EXPECT_GE(coord_->requests("/api/ai/worker/claim").size(), 4u);
  EXPECT_EQ(status().Failed, 0);
}

TEST_F(JobLoopTest, AWithdrawnJobFailsAloneAndTheLoopGoesOn) {
  model_.setRoute("/v1/chat/completions", endlessStream(endStreams_));
  coord_->once("/api/ai/worker/partial", fakes::Reply::error(409, "this job is no longer leased to you"));
  offer();
  run();
  ASSERT_TRUE(coord_->waitForRequests("/api/ai/worker/finish", 1, 10s));
  // The loop claims again after the failed job was delivered.
  auto claimsAfter = coord_->requests("/api/ai/worker/claim").size() + 1;
  ASSERT_TRUE(coord_->waitForRequests("/api/ai/worker/claim", claimsAfter, 10s));
  op_.cancel();
  EXPECT_FALSE(result());
  json finish = onlyFinish();
  EXPECT_EQ(finish["error"], "inference_failed");
  EXPECT_FALSE(finish.contains("answer"));
  EXPECT_EQ(status().Failed, 1);
  EXPECT_EQ(status().Completed, 0);
}

TEST_F(JobLoopTest, AnAuthorizationRefusalOfAPartialEndsAllWork) {
  model_.setRoute("/v1/chat/completions", endlessStream(endStreams_));
  coord_->once("/api/ai/worker/partial", fakes::Reply::error(401, "unknown token"));
  offer();
  run();
  auto ended = result();
  ASSERT_FALSE(ended);
  ASSERT_NE(ended.error().as<CoordinatorHTTPError>(), nullptr) << ended.error().message();
  EXPECT_EQ(ended.error().as<CoordinatorHTTPError>()->StatusCode, 401);
  EXPECT_THAT(coord_->requests("/api/ai/worker/finish"), IsEmpty());
  EXPECT_EQ(status().Failed + status().Completed, 0);
}

TEST_F(JobLoopTest, AStopDuringAJobStillDeliversTheFailedResult) {
  model_.setRoute("/v1/chat/completions", endlessStream(endStreams_));
  offer();
  run();
  ASSERT_TRUE(coord_->waitForRequests("/api/ai/worker/partial", 1, 10s));
  auto stoppedAt = std::chrono::steady_clock::now();
  op_.cancel();
  auto ended = result();
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 5s);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(core::canceled())) << ended.error().message();
  EXPECT_EQ(onlyFinish()["error"], "inference_failed");
  EXPECT_EQ(status().Failed, 1);
}

TEST_F(JobLoopTest, TheModelServerEndingWhileIdleEndsTheLoopAndIsReceivedOnce) {
  run();
  ASSERT_TRUE(coord_->waitForRequests("/api/ai/worker/claim", 1, 10s));
  exits_.trySend(platform::ExitStatus{1, 0});
  auto ended = result();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), kModelProcessStopped);
  EXPECT_TRUE(exited_);
  EXPECT_FALSE(exits_.tryReceive().has_value());
  EXPECT_EQ(stops_, 1);
}

TEST_F(JobLoopTest, ReadinessFailuresEndTheWorkOnlyOnceStale) {
  // One failure between successes changes nothing.
  in_.policy.stale = 600ms;
  in_.refresh = [this](const core::Context&) -> core::Result<void> {
    if (++refreshes_ == 2) return core::fail("Local GPU model is no longer ready");
    return {};
  };
  run();
  ASSERT_TRUE(eventually([&] { return refreshes_ >= 15; }));
  EXPECT_EQ(loop_.wait_for(0ms), std::future_status::timeout);
  op_.cancel();
  EXPECT_TRUE(result().error().is(core::canceled()));

  // Failures that go on end it.
  in_.refresh = [](const core::Context&) -> core::Result<void> { return core::fail("Local GPU model is no longer ready"); };
  auto started = std::chrono::steady_clock::now();
  auto ended = runJobLoop(core::Context::background(), *a_, in_);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), kReadinessStale);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);

  // A refusal ends it at once.
  in_.refresh = [](const core::Context&) -> core::Result<void> {
    return core::fail(makePermanentConnectionError("Local GPU readiness was rejected"));
  };
  in_.policy.stale = 30s;
  ended = runJobLoop(core::Context::background(), *a_, in_);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "Local GPU readiness was rejected");
}

// The finish route fails `count` times, alternating between a 503 and a connection closed without a reply,
// and then the coordinator takes results again.
void refuseFinishes(fakes::FakeCoordinator& coord, int count) {
  for (int i = 0; i < count; ++i) {
    fakes::Reply reply = fakes::Reply::error(503, "down");
    reply.hangUp = i % 2 == 1;
    coord.once(kFinish, reply);
  }
}

// No claim arrived while results were being delivered, between the first finish request and the last.
void expectNoClaimDuringDelivery(const fakes::FakeCoordinator& coord) {
  auto finishes = coord.requests(kFinish);
  ASSERT_FALSE(finishes.empty());
  for (const auto& claim : coord.requests(kClaim)) {
    EXPECT_FALSE(claim.at > finishes.front().at && claim.at < finishes.back().at) << "a job was claimed while a result waited";
  }
}

// An outage longer than the delivery budget loses nothing: the same result is offered again with growing
// waits until the coordinator confirms it, counts only then, and nothing is claimed meanwhile. The loop
// then claims on; if readiness reports went stale during the same outage, it ends after the delivery.
class DeliveryOutageTest : public JobLoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeliveryOutageTest, AResultRefusedForAWhileIsDeliveredOnceWithoutClaimingMeanwhile) {
  const bool readinessStale = GetParam();
  constexpr int kRefusals = 8;  // waits of 50, 100 and then 200 ms: well over the budget below
  in_.policy.finishTimeout = 300ms;
  in_.policy.stale = readinessStale ? 300ms : 30s;
  in_.refresh = [this](const core::Context&) -> core::Result<void> {
    if (coord_->requests(kFinish).empty()) return {};
    return core::fail("Local GPU model is no longer ready");
  };
  refuseFinishes(*coord_, kRefusals);
  offer();
  run();
  ASSERT_TRUE(coord_->waitForRequests(kFinish, 3, 10s));
  EXPECT_EQ(status().Completed + status().Failed, 0) << "counted before the coordinator confirmed it";
  ASSERT_TRUE(coord_->waitForRequests(kFinish, kRefusals + 1, 10s));
  if (readinessStale) {
    auto ended = result();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), kReadinessStale);
  } else {
    ASSERT_TRUE(coord_->waitForRequests(kClaim, coord_->requests(kClaim).size() + 1, 10s)) << "the loop stopped claiming";
    op_.cancel();
    EXPECT_TRUE(result().error().is(core::canceled()));
  }

  auto finishes = coord_->requests(kFinish);
  ASSERT_EQ(finishes.size(), kRefusals + 1u) << "delivered more than once";
  for (const auto& f : finishes) EXPECT_EQ(f.json(), finishes.front().json());
  EXPECT_TRUE(finishes.front().json().contains("answer"));
  EXPECT_GT(finishes.back().at - finishes.front().at, in_.policy.finishTimeout);
  expectNoClaimDuringDelivery(*coord_);
  EXPECT_EQ(status().Completed, 1);
  EXPECT_EQ(status().Failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Readiness, DeliveryOutageTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "GoesStale" : "Holds"; });

// A result whose delivery falls into a silent path (nothing answered, nothing refused, as when a router
// forgets the flow or the PC sleeps) is not lost: once the path carries bytes again it reaches the
// coordinator, once, and only then counts as completed.
TEST_F(JobLoopTest, AResultWhosePathFallsSilentReachesTheCoordinatorOnceItCarriesAgain) {
  testsupport::FaultProxy proxy(coord_->port());
  testsupport::TempDir viaProxyDir;
  a_ = std::make_unique<App>(viaProxyDir.path(), "session", "127.0.0.1:1", "http://127.0.0.1:" + std::to_string(proxy.port()));
  model_.setRoute("/v1/chat/completions", slowStream(20));
  coord_->offerJob(fakes::FakeCoordinator::makeJob(kJobAlias, "Say hello.", 20));
  run();
  ASSERT_TRUE(coord_->waitForRequests("/api/ai/worker/partial", 1, 10s));
  proxy.blackhole();
  // The answer is finished meanwhile (20 words, 30 ms apart) and its delivery goes into the silence.
  std::this_thread::sleep_for(2s);
  EXPECT_THAT(coord_->requests(kFinish), IsEmpty());
  EXPECT_EQ(status().Completed, 0) << "counted before the coordinator confirmed it";
  proxy.pass();
  ASSERT_TRUE(eventually([&] { return status().Completed == 1; }, 20s)) << "failed: " << status().Failed;
  json finish = onlyFinish();
  EXPECT_EQ(finish["answer"].get<std::string>().size(), std::string("word").size() * 20 + 19);
  EXPECT_EQ(status().Failed, 0);
}

// An attempt whose reply was lost may have reached the coordinator, which then answers the next one with
// 409: the job is no longer ours either way. It is settled, counted failed as it was never confirmed, and
// the loop goes on taking work rather than stopping as if the coordinator could not be reached.
TEST_F(JobLoopTest, A409AfterAnAttemptWithoutReplySettlesTheJobAndTheLoopGoesOn) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  coord_->on(kFinish, [calls](const fakes::Received&) {
    if ((*calls)++ > 0) return fakes::Reply::error(409, "job is not leased to this provider");
    fakes::Reply lost = fakes::Reply::error(503, "down");
    lost.hangUp = true;  // the connection ends without a reply
    return lost;
  });
  offer();
  run();
  ASSERT_TRUE(coord_->waitForRequests(kFinish, 2, 10s));
  const std::size_t claims = coord_->requests(kClaim).size();
  ASSERT_TRUE(coord_->waitForRequests(kClaim, claims + 1, 10s)) << "the loop stopped taking work";
  EXPECT_EQ(coord_->requests(kFinish).size(), 2u) << "offered again after the 409";
  EXPECT_EQ(status().Failed, 1);
  EXPECT_EQ(status().Completed, 0);
  op_.cancel();
  EXPECT_TRUE(result().error().is(core::canceled()));
}

// A result the coordinator did not take within the job's lease is reported failed once the coordinator
// answers again, before the next claim; the loop then goes on.
TEST_F(JobLoopTest, AResultRefusedPastItsLeaseIsReportedFailedBeforeTheNextClaim) {
  in_.policy.finishTimeout = 300ms;
  in_.limits.leaseMargin = 100ms;
  json work = fakes::FakeCoordinator::makeJob(kJobAlias, "Say hello.", 8, 2s);
  const auto leaseEnd = std::chrono::system_clock::time_point(std::chrono::milliseconds(work["leaseUntil"].get<int64_t>()));
  const auto back = leaseEnd + 300ms;
  coord_->on(kFinish, [back](const fakes::Received& r) {
    return r.at < back ? fakes::Reply::error(503, "down") : fakes::Reply::json(200, json::object());
  });
  coord_->offerJob(work);
  run();
  ASSERT_TRUE(eventually([&] { return status().Failed == 1; }, 10s));
  ASSERT_TRUE(coord_->waitForRequests(kClaim, coord_->requests(kClaim).size() + 1, 10s)) << "the loop stopped claiming";
  op_.cancel();
  EXPECT_TRUE(result().error().is(core::canceled()));

  auto finishes = coord_->requests(kFinish);
  ASSERT_GE(finishes.size(), 3u);
  const json report = {{"id", work["id"]}, {"lease", work["lease"]}, {"error", "inference_failed"}};
  EXPECT_EQ(finishes.back().json(), report);
  EXPECT_GE(finishes.back().at, back);
  // The answer was offered until the lease ended, the failure report only after that.
  EXPECT_TRUE(finishes.front().json().contains("answer"));
  for (const auto& f : finishes) EXPECT_EQ(f.at < leaseEnd, f.json() != report) << f.body;
  expectNoClaimDuringDelivery(*coord_);
  EXPECT_EQ(status().Completed, 0);
}

// The lease may have minutes left, but a stop ends the retries at once; the result gets only the short
// stopping budget, and is counted failed when even that finds the coordinator away.
TEST_F(JobLoopTest, AStopDuringDeliveryRetriesEndsWithinTheStoppingBudget) {
  in_.policy.stoppingFinishBudget = 300ms;
  coord_->on(kFinish, [](const fakes::Received&) { return fakes::Reply::error(503, "down"); });
  offer();
  run();
  ASSERT_TRUE(coord_->waitForRequests(kFinish, 3, 10s));
  auto claims = coord_->requests(kClaim).size();
  auto stoppedAt = std::chrono::steady_clock::now();
  op_.cancel();
  auto ended = result();
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, in_.policy.stoppingFinishBudget + 500ms);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), kDeliveryNotConfirmed);
  EXPECT_EQ(coord_->requests(kClaim).size(), claims);
  EXPECT_EQ(status().Failed, 1);
  EXPECT_EQ(status().Completed, 0);
}

// A rejected result is not retried: the loop stops taking work. A 401 or 403 ends it at once and counts
// nothing.
TEST_F(JobLoopTest, ARejectedDeliveryStopsTakingWork) {
  const struct {
    int status;
    bool counted;
  } cases[] = {{400, true}, {409, true}, {403, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    coord_->on(kFinish, [&c](const fakes::Received&) { return fakes::Reply::error(c.status, "rejected"); });
    auto finishes = coord_->requests(kFinish).size();
    auto failed = status().Failed;
    offer();
    auto ended = runJobLoop(op_.ctx, *a_, in_);
    ASSERT_FALSE(ended);
    if (c.counted) {
      EXPECT_EQ(ended.error().message(), kDeliveryNotConfirmed);
    } else {
      ASSERT_NE(ended.error().as<CoordinatorHTTPError>(), nullptr) << ended.error().message();
      EXPECT_EQ(ended.error().as<CoordinatorHTTPError>()->StatusCode, c.status);
    }
    EXPECT_EQ(coord_->requests(kFinish).size(), finishes + 1);
    EXPECT_EQ(status().Failed, failed + (c.counted ? 1 : 0));
    EXPECT_EQ(status().Completed, 0);
  }
}

// A slow partial reply must not be followed by a burst of the ticks missed meanwhile: one send at once,
// then the interval again.
TEST_F(JobLoopTest, PartialsAfterASlowReplyKeepTheirInterval) {
  in_.policy.partial = 100ms;
  model_.setRoute("/v1/chat/completions", endlessStream(endStreams_, 5ms));
  auto answered = std::make_shared<std::atomic<int>>(0);
  coord_->on("/api/ai/worker/partial", [answered](const fakes::Received&) {
    auto reply = fakes::Reply::json(200, json::object());
    reply.delay = (*answered)++ == 0 ? 700ms : 20ms;  // seven ticks missed during the first
    return reply;
  });
  offer();
  run();
  ASSERT_TRUE(coord_->waitForRequests("/api/ai/worker/partial", 6, 10s));
  op_.cancel();
  EXPECT_FALSE(result());

  auto partials = coord_->requests("/api/ai/worker/partial");
  ASSERT_GE(partials.size(), 6u);
  for (std::size_t i = 1; i < partials.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(partials[i].at - partials[i - 1].at);
    EXPECT_GE(gap, 50ms) << "partial " << i << " followed the one before after " << gap.count() << " ms";
  }
}

}  // namespace
}  // namespace provider
