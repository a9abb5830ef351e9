#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/coordinator/fake_coordinator.h"
#include "peers.h"
#include "provider/app/app.h"
#include "provider/coordinator/client.h"
#include "provider/coordinator/identity.h"
#include "provider/setup/manifest.h"
#include "provider/modes/collective/session.h"
#include "provider/gpu/tools.h"
#include "running.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_tensors.h"
#include "weightcache/cache.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using collectivetest::kPayout;
using collectivetest::kToken;

class CollectiveSession : public ::testing::Test {
 protected:
  // The RPC servers run inside the process cleanup job the program's environment creates
  // (containment_environment.cc), as the provider's own children run inside the job it creates at start-up.
  void SetUp() override {
    coord = std::move(*fakes::FakeCoordinator::start());
    a = std::make_unique<App>(tmp.path(), "session", "127.0.0.1:0", coord->origin());
    fs::create_directories(tmp.path() / "runtime");
    // Copies give each test programs of its own: it can delete or configure them, and a search by
    // executable path finds only the processes of this test.
    fs::copy_file(testsupport::binDir() / kLlamaServerExe, tmp.path() / "runtime" / kLlamaServerExe);
    fs::copy_file(testsupport::binDir() / kRpcServerExe, rpcProgram());
    // Replaces the real GPU proof with a check of its arguments and a count, so a test can tell
    // whether the session got that far.
    options.proof = [this](const core::Context&, const Identity& id, const std::string& device) -> core::Result<void> {
      EXPECT_EQ(id.token, kToken);
      EXPECT_EQ(device, "Vulkan0");
      proofs++;
      return {};
    };
    // Short times keep the tests quick, but staleAfter still spans six report intervals, so one
    // late report does not end a session.
    options.policy = {.initialDelay = 50ms, .maxDelay = 200ms, .forbiddenGrace = 2s, .refreshInterval = 300ms,
                      .staleAfter = 2s};
    options.readinessWait = 100ms;
  }
  void TearDown() override {
    EXPECT_TRUE(coord->violations().empty());
    EXPECT_FALSE(collectivetest::running(rpcProgram())) << "the RPC server is killed on every end";
  }

  fs::path rpcProgram() const { return tmp.path() / "runtime" / kRpcServerExe; }

  collectivetest::Running serve(int64_t cacheGiB = 1) {
    // The object is built directly in the caller's variable. It cannot be moved, because its
    // thread already holds a pointer to it.
    return collectivetest::Running([this, cacheGiB](const core::Context& ctx) {
      return serveCollective(ctx, *a, Identity{1, kToken, kPayout}, "Vulkan0", cacheGiB, options);
    });
  }

  std::string phase() { return a->withState([](const State& s) { return s.Phase; }); }
  // Looks every 10 ms, so a phase that comes and goes between two looks can be missed. Wait only
  // for phases that last.
  bool waitPhase(const std::string& want, std::chrono::milliseconds timeout = 30s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (phase() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  WeightCacheStatus cacheStats() {
    // A status that was not published yet reads as a default one, so callers can poll without a
    // null check.
    return a->withState([](const State& s) { return s.WeightCache ? *s.WeightCache : WeightCacheStatus{}; });
  }

  testsupport::TempDir tmp;
  std::unique_ptr<fakes::FakeCoordinator> coord;
  std::unique_ptr<App> a;
  CollectiveOptions options;
  std::atomic<int> proofs{0};
};

TEST_F(CollectiveSession, OnlyTheTestNetworkIsServed) {
  struct Case {
    const char* name;
    std::function<void()> script;
  };
  // Settings carry over from one case to the next, so each case first restores what the one before
  // changed. The second sets the network back and spoils the chain; the third sets the chain back,
  // leaving the failed status request as the only cause.
  for (const Case& c : std::vector<Case>{
           {"another network", [&] { coord->configure([](auto& s) { s.network = "mainnet"; }); }},
           {"another chain", [&] { coord->configure([](auto& s) { s.network = "testnet", s.chainId = 1; }); }},
           {"a failed status request", [&] {
              coord->configure([](auto& s) { s.chainId = 10777; });
              coord->once("/api/ai/status", fakes::Reply::error(500, "down"));
            }},
       }) {
    SCOPED_TRACE(c.name);
    c.script();
    auto r = serveCollective(core::Context::background(), *a, Identity{1, kToken, kPayout}, "Vulkan0", 1, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kCollectiveNetworkRequired);
  }
  // A refused network must end the start before any GPU proof or registration.
  EXPECT_EQ(proofs, 0);
  EXPECT_TRUE(coord->requests("/api/ai/worker/register").empty());
}

TEST_F(CollectiveSession, SharesTheGPUAndServesATensorFromTheCacheOnTheNextConnection) {
  auto session = serve();
  ASSERT_TRUE(waitPhase("Sharing GPU"));
  EXPECT_EQ(proofs, 1);
  auto registered = coord->requests("/api/ai/worker/register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].json()["execution"], "collective");
  EXPECT_EQ(registered[0].json()["model"], "tessaryn-demo-qwen");
  EXPECT_EQ(registered[0].json()["modelSha256"], manifest().model.sha256);
  auto capabilities = coord->requests("/api/ai/worker/capabilities");
  ASSERT_GE(capabilities.size(), 1u);
  EXPECT_EQ(capabilities[0].json()["device"], "Vulkan0");
  EXPECT_TRUE(cacheStats().Enabled);

  // Small enough for the fake coordinator, which sends each command as one message.
  const std::string name = "blk.0.ffn_down.weight";
  const std::string data = testsupport::testTensor(name, 65536);
  // The flag is also the expected answer: the first upload finds the tensor unknown, the second
  // finds it in the cache. Only the cache can know it then, because the second connection
  // allocates a buffer of its own.
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "second connection" : "first connection");
    // After the first link closes, the session's reconnect loop brings up the next tunnel without
    // help from the test.
    auto link = coord->waitTunnel(20s);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->hello());
    auto buffer = link->allocBuffer(0, data.size());
    ASSERT_TRUE(buffer) << buffer.error().message();
    auto tensor = fakes::rpc::Tensor::bytes(1, buffer->remote, buffer->base, data.size(), name);
    auto known = link->upload(tensor, 0, data);
    ASSERT_TRUE(known) << known.error().message();
    EXPECT_EQ(*known, second);
    // Reading back proves that a cache hit really put the bytes into the server's buffer and did
    // not merely report them as known.
    EXPECT_EQ(link->getTensor(tensor, 0, data.size()), data);
    link->close();
  }
  // The next report publishes the hit.
  for (auto end = std::chrono::steady_clock::now() + 20s; cacheStats().Hits == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(cacheStats().Hits, 1u);
  EXPECT_TRUE(coord->waitForRequests("/api/ai/worker/heartbeat", 1, 20s));

  session.cancel();
  auto r = session.wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().is(core::canceled()));
  // Opening the directory needs the lock that the session held, so this succeeds only once the
  // session has let go of it. 1 << 30 bytes is the same 1 GiB limit that serve() uses by default.
  EXPECT_TRUE(weightcache::Cache::open(tmp.path() / "weight-cache", 1 << 30, testsupport::testCatalog().Models))
      << "the cache's lock was released";
}

TEST_F(CollectiveSession, WaitsForTheRPCServerWithinItsAttemptsOnly) {
  testsupport::ScopedEnv env;
  env.set("TESSARYN_FAKE_RPC_LISTEN_DELAY_MS", "1000");
  // Eight attempts 400 ms apart cover about 3.2 s, enough for a server that listens after 1 s. The
  // later three attempts 100 ms apart cover about 0.3 s, far short of its 5 s delay.
  options.readinessAttempts = 8;
  options.readinessWait = 400ms;
  {
    auto session = serve(0);
    EXPECT_TRUE(waitPhase("Sharing GPU"));
  }
  options.readinessAttempts = 3;
  options.readinessWait = 100ms;
  env.set("TESSARYN_FAKE_RPC_LISTEN_DELAY_MS", "5000");
  auto r = serveCollective(core::Context::background(), *a, Identity{1, kToken, kPayout}, "Vulkan0", 0, options);
  env.unset("TESSARYN_FAKE_RPC_LISTEN_DELAY_MS");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kSharingNotStarted);
}

TEST_F(CollectiveSession, MissingRPCServerIsReported) {
  fs::remove(rpcProgram());
  auto r = serveCollective(core::Context::background(), *a, Identity{1, kToken, kPayout}, "Vulkan0", 0, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kSharingRuntimeUnavailable);
}

TEST_F(CollectiveSession, PermanentRefusalsEndTheSessionAtOnce) {
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"/api/ai/worker/tunnel", 401}, {"/api/ai/worker/heartbeat", 403}}) {
    SCOPED_TRACE(c.path);
    // Only one request is refused, so a session that wrongly retried would succeed the next time
    // and run on. The 403 is permanent here because it answers a report; the tunnel loop would
    // give it a grace.
    coord->once(c.path, fakes::Reply::error(c.status, "refused"));
    auto started = std::chrono::steady_clock::now();
    auto r = serveCollective(core::Context::background(), *a, Identity{1, kToken, kPayout}, "Vulkan0", 0, options);
    ASSERT_FALSE(r.has_value());
    const auto* http = r.error().as<CoordinatorHTTPError>();
    ASSERT_NE(http, nullptr) << r.error().message();
    EXPECT_EQ(http->StatusCode, c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "not after retries until the reports go stale";
  }
  EXPECT_FALSE(collectivetest::running(rpcProgram()));
}

TEST_F(CollectiveSession, ReportsFailingPastStaleAfterEndTheSessionWhileReconnectingIsShown) {
  std::atomic<int> reports{0};
  coord->on("/api/ai/worker/capabilities", [&](const fakes::Received&) {
    // The first report belongs to the start, where any failure ends the session, so it has to be
    // accepted. The later 503 replies are temporary and count only towards staleness.
    if (reports++ == 0) return fakes::Reply::json(200, {{"accepted", true}});
    return fakes::Reply::error(503, "busy");
  });
  // The reports go stale counting from the session's start, and the first failing one comes after a GPU
  // detection, which starts the runtime's program: a slow system (under load, Wine takes seconds to start
  // a process) must still see that report fail before the reports are stale, or the session ends without
  // ever showing that it reconnects.
  options.policy.staleAfter = 12s;
  auto session = serve(0);
  ASSERT_TRUE(waitPhase("Sharing GPU"));
  // Must be seen before waiting for the result, since the phase has to appear while the session is
  // still running.
  EXPECT_TRUE(waitPhase("Reconnecting")) << "the phase is " << phase();
  auto r = session.wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().message(), kReportsStale);
  EXPECT_GE(reports, 2);
}

// An idle tunnel (connected through the relay, which reads the server only for a reply) or one the
// coordinator keeps refusing never touches the RPC server: its end must be noticed all the same, or the
// reports go on offering capacity that is gone.
TEST_F(CollectiveSession, TheRPCServerEndingWhileIdleEndsTheSession) {
  struct Case {
    const char* name;
    int64_t cacheGiB;
    bool refuseTunnel;
  };
  for (const Case& c : std::vector<Case>{{"connected through the relay", 1, false}, {"tunnel refused", 0, true}}) {
    SCOPED_TRACE(c.name);
    a = std::make_unique<App>(tmp.path(), "session", "127.0.0.1:0", coord->origin());  // a fresh status
    if (c.refuseTunnel) {
      coord->on("/api/ai/worker/tunnel", [](const fakes::Received&) { return fakes::Reply::error(503, "busy"); });
    }
    auto session = serve(c.cacheGiB);
    // A refused tunnel shares nothing, though the reports go through.
    ASSERT_TRUE(waitPhase(c.refuseTunnel ? "Reconnecting" : "Sharing GPU")) << "the phase is " << phase();
    if (!c.refuseTunnel) {
      // The server must be killed while a tunnel is really open, or this case would not test an
      // idle connection.
      ASSERT_TRUE(coord->waitTunnel(10s));
    }
    auto pids = collectivetest::processesOf(rpcProgram());
    // Exactly one: a server left over from the previous case would show up here as a second
    // process.
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_TRUE(collectivetest::killProcess(pids[0]));

    // Reports still succeed and a refused tunnel is retried, so nothing but noticing the dead
    // server can end the session in this time.
    auto r = session.wait(10s);
    ASSERT_TRUE(r) << "the session goes on without its RPC server";
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message(), kLocalServiceUnavailable);
    EXPECT_TRUE(permanentConnectionFailure(r->error()));
  }
}

TEST_F(CollectiveSession, AnotherProviderHoldingTheCacheLeavesThisOneWithoutIt) {
  struct Case {
    bool held;
    int64_t gib;
    bool notice;
  };
  // The notice is due only when a cache was asked for and could not be had. A limit of 0 turns the
  // cache off, which is no reason to print anything.
  for (const Case& c : std::vector<Case>{{true, 1, true}, {false, 0, false}}) {
    SCOPED_TRACE(c.held ? "held" : "limit 0");
    std::unique_ptr<weightcache::Cache> other;
    if (c.held) {
      // Opens the same directory that the session will use and keeps it locked until the end of
      // this case.
      auto opened = weightcache::Cache::open(tmp.path() / "weight-cache", 1 << 30, testsupport::testCatalog().Models);
      ASSERT_TRUE(opened && *opened);
      other = std::move(*opened);
    }
    testing::internal::CaptureStdout();
    {
      auto session = serve(c.gib);
      EXPECT_TRUE(waitPhase("Sharing GPU"));
      EXPECT_FALSE(cacheStats().Enabled);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(kDiskCacheUnavailable) != std::string::npos, c.notice) << out;
  }
}

TEST_F(CollectiveSession, RejectedCapabilitiesEndTheStartBeforeTheRPCServer) {
  coord->configure([](auto& s) { s.capabilitiesAccepted = false; });
  auto r = serveCollective(core::Context::background(), *a, Identity{1, kToken, kPayout}, "Vulkan0", 0, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kCompatibilityNotAccepted);
  // The refusal is marked permanent, so a caller that retries temporary failures will not try this
  // one again.
  EXPECT_TRUE(permanentConnectionFailure(r.error()));
}

// A failed capability report reads "Collective GPU check: " and its cause, which stays recognisable; at
// the start any failure ends the session, and in a refresh a permanent one ends it at once, long before
// the reports could go stale.
TEST_F(CollectiveSession, FailedCapabilityReportsEndTheSessionAtOnceWhenPermanent) {
  // Far above the 10 s limit checked below, so a session that ends in time cannot have ended
  // through stale reports.
  options.policy.staleAfter = 30s;
  // Lists the expected device but gives no memory figures for it.
  const std::string noReading = R"({"listingText": "Available devices:\n  Vulkan0: Simulated GPU\n"})";
  struct Case {
    std::string label;
    // The reply to the n-th capability report (1 is the one before the RPC server starts).
    std::function<fakes::Reply(int n)> reply;
    std::string prefix;  // of the error's text
    int status;          // of the CoordinatorHTTPError in the error's chain; 0: none
    bool permanent;
    int reports;  // capability reports sent before the end
  };
  // The first case ends the session although a 503 is not permanent, because it comes at the
  // start. The others accept report 1 and fail in the first refresh. A report that is answered but
  // not accepted keeps its own text, without the "Collective GPU check: " prefix.
  const std::vector<Case> cases = {
      {"unavailable at the start", [](int) { return fakes::Reply::error(503, "busy"); }, "Collective GPU check: ", 503,
       false, 1},
      {"refused in a refresh",
       [](int n) { return n == 1 ? fakes::Reply::json(200, {{"accepted", true}}) : fakes::Reply::error(400, "bad"); },
       "Collective GPU check: ", 400, true, 2},
      {"not accepted in a refresh",
       [](int n) { return fakes::Reply::json(200, {{"accepted", n == 1}}); }, kCompatibilityNotAccepted, 0, true, 2},
      {"memory reading gone in a refresh",
       [&](int n) {
         // The refresh's detection lists the device without its memory.
         if (n == 1) std::ofstream(tmp.path() / "runtime" / "fake-llama.json") << noReading;
         return fakes::Reply::json(200, {{"accepted", true}});
       },
       "Collective mode needs at least 4 GiB VRAM and a current free-memory reading.", 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the listing that an earlier case may have left, so each case starts with normal
    // detection.
    fs::remove(tmp.path() / "runtime" / "fake-llama.json");
    std::atomic<int> reports{0};
    // The handler refers to this round's case and counter. The session is declared after both, so
    // it is joined before they go.
    coord->on("/api/ai/worker/capabilities", [&](const fakes::Received&) { return c.reply(++reports); });
    auto started = std::chrono::steady_clock::now();
    auto session = serve(0);
    auto r = session.wait(20s);
    ASSERT_TRUE(r) << "still running";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "ended only when the reports went stale";
    ASSERT_FALSE(r->has_value());
    EXPECT_TRUE(r->error().message().starts_with(c.prefix)) << r->error().message();
    const auto* http = r->error().as<CoordinatorHTTPError>();
    EXPECT_EQ(http != nullptr ? http->StatusCode : 0, c.status);
    EXPECT_EQ(permanentConnectionFailure(r->error()), c.permanent);
    // An exact count, because one report more would mean that the session had retried a permanent
    // failure.
    EXPECT_EQ(reports, c.reports) << "the session ended at the first failed refresh";
    EXPECT_FALSE(collectivetest::running(rpcProgram()));
  }
}

}  // namespace
}  // namespace provider
