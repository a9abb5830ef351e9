/*
 * Runs tunnel() between a fake coordinator's WebSocket and a TCP peer on this machine, and checks
 * which bytes cross and how each ending is reported. The usual path is to start the tunnel in the
 * background, take the coordinator's end from waitTunnel, and only then accept the local
 * connection, because the tunnel dials the local side once the link is up. Failing to set up
 * either side gives an error that is permanent or passing, cancellation gives core::canceled(),
 * and an established connection that later ends gives a plain success. The last two tests put an
 * RPC server and a weight cache behind the tunnel instead of a bare listener.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/coordinator/fake_coordinator.h"
#include "peers.h"
#include "provider/coordinator/client.h"
#include "provider/modes/collective/tunnel.h"
#include "running.h"
#include "support/fault_proxy.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/rpc_server.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"
#include "support/tls_relay.h"
#include "support/test_tensors.h"
#include "weightcache/cache.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using collectivetest::kToken;

// Each test gets its own coordinator with one collective provider registered under kToken, so
// request counts and queued replies do not carry over between tests.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coord = std::move(*fakes::FakeCoordinator::start());
    coord->addProvider(kToken, collectivetest::kPayout, "collective");
    url = coord->wsOrigin() + "/api/ai/worker/tunnel";
  }
  // Protocol violations recorded by the coordinator fail a test even when its own assertions held.
  void TearDown() override { EXPECT_TRUE(coord->violations().empty()); }

  // The lambda copies the address and the cache pointer but reads url through this, so the cache
  // and the fixture must outlive the returned Running.
  collectivetest::Running run(const std::string& address, weightcache::Cache* cache = nullptr) {
    return collectivetest::Running([=, this](const core::Context& ctx) { return tunnel(ctx, url, kToken, address, cache); });
  }

  std::unique_ptr<fakes::FakeCoordinator> coord;
  std::string url;
};

std::string local(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The URL is judged before anything is dialled, and a refusal is permanent because dialling the
// same URL again cannot help.
TEST_F(TunnelTest, OnlyEncryptedLinksOrTheSameMachineAreDialled) {
  collectivetest::Listener server;
  const std::string path = "/api/ai/worker/tunnel";
  struct Case {
    std::string url;
    bool accepted;
  };
  // The refused URLs carry the coordinator's live port, so a dial that slipped through to it would
  // show up in its request count.
  const std::string port = std::to_string(coord->port());
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:" + port + path, false},
           {"https://127.0.0.1:" + port + path, false},
           {"ws://localhost:" + port + path, false},
           {"ws://127.0.0.2:" + port + path, false},
           {"ws://127.0.0.1:" + port + "@example.com" + path, false},
           {"ws://example.com#@127.0.0.1:" + port + path, false},
           {"ws://127.0.0.1:" + port + path, true},
           // The scheme is case-insensitive: an upper-case one names the same plain link to this machine.
           {"WS://127.0.0.1:" + port + path, true},
       }) {
    SCOPED_TRACE(c.url);
    std::size_t before = coord->requests(path).size();
    // A refused URL returns without connecting, so tunnel() can be called on this thread. An
    // accepted one blocks until the link ends and therefore runs in the background below.
    if (!c.accepted) {
      auto r = tunnel(core::Context::background(), c.url, kToken, local(server.port()), nullptr);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Encrypted coordinator connection required");
      EXPECT_TRUE(permanentConnectionFailure(r.error()));
      EXPECT_EQ(coord->requests(path).size(), before) << "nothing may be dialled";
      continue;
    }
    auto running = collectivetest::Running(
        [&](const core::Context& ctx) { return tunnel(ctx, c.url, kToken, local(server.port()), nullptr); });
    auto link = coord->waitTunnel(10s);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->request().bearer(), kToken);
    auto conn = server.accept();
    ASSERT_TRUE(conn.valid());
    link->close();
    // wait() answers on two levels: the outer value is empty if the tunnel is still running when
    // the wait runs out, and the inner result says how the tunnel ended. A close by the
    // coordinator counts as success.
    auto r = running.wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_value()) << r->error().message();
  }
}

TEST_F(TunnelTest, RefusedUpgradesBecomeCoordinatorHTTPErrorsAndRedirectsAreNotFollowed) {
  collectivetest::Listener server;
  // Queued replies are used up in order, one per request: the first attempt gets the 403 and the
  // second the 302. The third finds none left and meets the coordinator's own token check, which
  // answers 401 to the unregistered token.
  coord->once("/api/ai/worker/tunnel", fakes::Reply::error(403, "not yet"));
  coord->once("/api/ai/worker/tunnel", fakes::Reply::redirect(302, coord->origin() + "/api/ai/worker/tunnel"));
  struct Case {
    std::string token;
    int status;
  };
  for (const Case& c : std::vector<Case>{{kToken, 403}, {kToken, 302}, {std::string(64, 'f'), 401}}) {
    SCOPED_TRACE(c.status);
    auto r = tunnel(core::Context::background(), url, c.token, local(server.port()), nullptr);
    ASSERT_FALSE(r.has_value());
    const auto* http = r.error().as<CoordinatorHTTPError>();
    ASSERT_NE(http, nullptr) << r.error().message();
    EXPECT_EQ(http->StatusCode, c.status);
    EXPECT_EQ(r.error().message(), "Coordinator HTTP " + std::to_string(c.status));
  }
  // Three attempts make three requests. The redirect points back at the same path, so following it
  // would have made a fourth.
  EXPECT_EQ(coord->requests("/api/ai/worker/tunnel").size(), 3u) << "the redirect was not followed";
  EXPECT_FALSE(server.accept(100ms).valid()) << "no local connection before the link is up";

  // With nobody listening there is no HTTP status to report, so the error is a general one and
  // stays passing: the coordinator may come back.
  auto nothing = tunnel(core::Context::background(), "ws://127.0.0.1:" + std::to_string(collectivetest::unusedPort()) + "/t",
                        kToken, local(server.port()), nullptr);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().message(), "Collective connection unavailable");
  EXPECT_FALSE(permanentConnectionFailure(nothing.error()));
}

// The link is dialled before the local server, so the coordinator has already accepted a tunnel
// when the local dial fails. That link must be closed rather than left open with nothing behind
// it.
TEST_F(TunnelTest, LocalServerNotListeningIsPermanentAndClosesTheLink) {
  auto r = tunnel(core::Context::background(), url, kToken, local(collectivetest::unusedPort()), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Local GPU service unavailable");
  EXPECT_TRUE(permanentConnectionFailure(r.error()));
  // The coordinator keeps the link it accepted while tunnel() ran, so it can still be collected
  // after the call has returned.
  auto link = coord->waitTunnel(5s);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->waitClosed(5s));
}

TEST_F(TunnelTest, MessagesUpToTheReadLimitPassAndALargerOneEndsTheConnection) {
  collectivetest::Listener server;
  auto running = run(local(server.port()));
  auto link = coord->waitTunnel(10s);
  ASSERT_TRUE(link);
  auto conn = server.accept();
  ASSERT_TRUE(conn.valid());

  // 131072 bytes is exactly the limit. Distinct first and last bytes make a message that was cut
  // or shifted at either end compare unequal.
  std::string biggest(131072, 'x');
  biggest.front() = 'a';
  biggest.back() = 'z';
  link->sendRaw(biggest);
  EXPECT_EQ(collectivetest::readExact(conn.get(), biggest.size()), biggest);
  // A reply the other way shows that a message at the limit leaves the connection usable.
  ASSERT_TRUE(testsupport::sendAll(conn.get(), "pong"));
  EXPECT_EQ(link->read(4), "pong");

  link->sendRaw(std::string(131073, 'y'));
  auto r = running.wait();
  ASSERT_TRUE(r) << "the oversized message ended the tunnel";
  EXPECT_TRUE(r->has_value()) << "how a connection ended is not an error: " << r->error().message();
  EXPECT_TRUE(collectivetest::peerClosed(conn.get())) << "nothing of the oversized message reached the server";
  EXPECT_TRUE(link->waitClosed(5s));
}

// The read limit counts a whole message however the coordinator splits it into frames: a message over it
// closes the link with 1009 (message too big) and none of its bytes reach the local server.
TEST_F(TunnelTest, TheReadLimitHoldsForMessagesSentInManyFragments) {
  struct Case {
    std::string label;
    std::size_t size;
    std::size_t fragment;  // 0: one frame
  };
  // In fragments of 1000 bytes, 131073 bytes are 131 full frames and one of 73, so the limit of
  // 131072 is crossed only in the last frame. A tunnel that forwarded frames as they came would
  // already have passed 131000 bytes to the local server, and one that checked frames singly would
  // never object.
  const std::vector<Case> cases = {
      {"at the limit in small fragments", 131072, 1000},
      {"over the limit in one frame", 131073, 0},
      {"over the limit in small fragments", 131073, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    collectivetest::Listener server;
    auto running = run(local(server.port()));
    auto link = coord->waitTunnel(10s);
    ASSERT_TRUE(link);
    auto conn = server.accept();
    ASSERT_TRUE(conn.valid());
    const std::string message = testsupport::patternBytes(c.size);
    if (c.fragment == 0) {
      link->sendRaw(message);
    } else {
      link->sendFragmented(message, c.fragment);
    }
    if (c.size <= 131072) {
      EXPECT_EQ(collectivetest::readExact(conn.get(), message.size()), message);
      // Nothing else ends a tunnel whose message was within the limit, so the test closes the link
      // before waiting.
      link->close();
      EXPECT_TRUE(running.wait());
      continue;
    }
    auto r = running.wait();
    ASSERT_TRUE(r) << "the oversized message ended the tunnel";
    EXPECT_TRUE(r->has_value()) << "how a connection ended is not an error: " << r->error().message();
    EXPECT_TRUE(collectivetest::peerClosed(conn.get())) << "nothing of the oversized message reached the server";
    EXPECT_TRUE(link->waitClosed(5s));
    EXPECT_EQ(link->closeCode(), 1009);
  }
}

TEST_F(TunnelTest, AStreamOfMessagesArrivesInOrderAndATextMessageEndsIt) {
  collectivetest::Listener server;
  auto running = run(local(server.port()));
  auto link = coord->waitTunnel(10s);
  ASSERT_TRUE(link);
  auto conn = server.accept();
  ASSERT_TRUE(conn.valid());

  // Several times the link's receive buffer, in messages of uneven sizes up to the limit, so the buffer
  // wraps around at many different offsets.
  const std::string stream = testsupport::patternBytes(3 << 20);
  // Sending happens on its own thread because 3 MiB can fill the buffers along the path; a single
  // thread would then block in sending and never reach the read that drains them.
  std::jthread coordinator([&] {
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
      // Sizes run from 1 to 131072: i = 0 gives 1, i = 1 gives 7920, and i = 17 wraps round to
      // 3552. The min cuts the last message to what is left of the stream.
      std::size_t n = std::min(stream.size() - at, std::size_t{1} + (i * 7919) % 131072);
      link->sendRaw(stream.substr(at, n));
      at += n;
    }
    // The false marks the message as text. It is empty, so its type alone has to end the tunnel,
    // and being sent last from the same thread it follows all the binary data.
    link->sendRaw("", false);
  });
  EXPECT_EQ(collectivetest::readExact(conn.get(), stream.size()), stream);
  coordinator.join();
  auto r = running.wait();
  ASSERT_TRUE(r) << "a text message ends the tunnel";
  EXPECT_TRUE(collectivetest::peerClosed(conn.get())) << "nothing of the text message reached the server";
}

TEST_F(TunnelTest, AnEncryptedLinkIsVerifiedAndCarriesTheStream) {
  testsupport::TlsRelay https(coord->port());
  const std::string secureURL = "wss" + https.origin().substr(5) + "/api/ai/worker/tunnel";
  collectivetest::Listener server;
  auto runWith = [&](std::string trustedCA) {
    TunnelPolicy policy;
    policy.trustedCA = std::move(trustedCA);
    // Captured by value, since policy is a local of runWith and is gone by the time the tunnel
    // uses it.
    return collectivetest::Running([=, address = local(server.port())](const core::Context& ctx) {
      return tunnel(ctx, secureURL, kToken, address, nullptr, policy);
    });
  };

  // The system's roots do not vouch for the test's own authority.
  auto untrusted = runWith("").wait();
  ASSERT_TRUE(untrusted);
  ASSERT_FALSE(untrusted->has_value());
  // A certificate that fails verification gives the same message as a coordinator that cannot be
  // reached.
  EXPECT_EQ(untrusted->error().message(), "Collective connection unavailable");

  auto running = runWith(https.caPem());
  auto link = coord->waitTunnel(10s);
  ASSERT_TRUE(link);
  auto conn = server.accept();
  ASSERT_TRUE(conn.valid());
  const std::string stream = testsupport::patternBytes(1 << 20);
  std::jthread coordinator([&] {
    // Eleven messages, ten of 100000 bytes and one of 48576, each under the read limit.
    for (std::size_t at = 0; at < stream.size(); at += 100000) link->sendRaw(stream.substr(at, 100000));
  });
  EXPECT_EQ(collectivetest::readExact(conn.get(), stream.size()), stream);
  ASSERT_TRUE(testsupport::sendAll(conn.get(), "pong"));
  EXPECT_EQ(link->read(4), "pong");
  // The sending thread uses the link, so it is joined before the link is closed.
  coordinator.join();

  link->close();
  auto r = running.wait();
  ASSERT_TRUE(r) << "the coordinator's close ends the tunnel";
  EXPECT_TRUE(r->has_value()) << r->error().message();
  EXPECT_TRUE(collectivetest::peerClosed(conn.get()));
}

TEST_F(TunnelTest, CancellationClosesBothSidesPromptly) {
  collectivetest::Listener server;
  auto running = run(local(server.port()));
  auto link = coord->waitTunnel(10s);
  ASSERT_TRUE(link);
  auto conn = server.accept();
  ASSERT_TRUE(conn.valid());
  // Reading these bytes at the far end proves that the relay is running, so the cancellation below
  // interrupts it and not the set-up.
  link->sendRaw("in flight");
  ASSERT_EQ(collectivetest::readExact(conn.get(), 9), "in flight");

  running.cancel();
  auto r = running.wait(10s);
  ASSERT_TRUE(r);
  // Unlike a link that closes, a cancellation is an error, which lets the caller tell a requested
  // stop from a connection worth dialling again.
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().is(core::canceled()));
  EXPECT_TRUE(collectivetest::peerClosed(conn.get(), 5s));
  EXPECT_TRUE(link->waitClosed(5s));
}

TEST_F(TunnelTest, ALinkWhosePathFallsSilentEndsTheConnectionWithinTheSilenceLimit) {
  collectivetest::Listener server;
  testsupport::FaultProxy proxy(coord->port());
  TunnelPolicy policy;
  policy.liveness = {100ms, 300ms};  // the release's 15 s and 35 s, scaled down
  const std::string viaProxy = "ws://127.0.0.1:" + std::to_string(proxy.port()) + "/api/ai/worker/tunnel";
  const std::string address = local(server.port());
  // The lambda captures by reference, so the proxy URL, address and policy are declared before
  // running and are destroyed after it.
  collectivetest::Running running(
      [&](const core::Context& ctx) { return tunnel(ctx, viaProxy, kToken, address, nullptr, policy); });
  auto link = coord->waitTunnel(10s);
  ASSERT_TRUE(link);
  auto conn = server.accept();
  ASSERT_TRUE(conn.valid());
  link->sendRaw("before");
  ASSERT_EQ(collectivetest::readExact(conn.get(), 6), "before");

  // From here the path carries nothing but is not closed either, so the absence of bytes is the
  // tunnel's only sign that the link is gone.
  proxy.blackhole();
  // The silence limit of 300 ms plus 2 s of slack for a busy machine.
  auto r = running.wait(policy.liveness.silenceLimit + 2s);
  ASSERT_TRUE(r) << "the tunnel must notice the silent link";
  EXPECT_TRUE(r->has_value()) << "a dropped link is an ended connection, which the session dials again";
  EXPECT_TRUE(collectivetest::peerClosed(conn.get(), 5s)) << "the local connection ends with the link";
}

// 150 ms each way (a far or slow network) is a live path: the tunnel stays up through quiet spells of
// several silence limits and carries bytes both ways, each crossing the delay.
TEST_F(TunnelTest, ALinkWithLatencyEachWayHoldsAndCarriesBothWays) {
  collectivetest::Listener server;
  testsupport::FaultProxy proxy(coord->port());
  proxy.delay(150ms);
  TunnelPolicy policy;
  policy.liveness = {400ms, 1s};  // the release's 15 s and 35 s, scaled down, still well above a round trip
  const std::string viaProxy = "ws://127.0.0.1:" + std::to_string(proxy.port()) + "/api/ai/worker/tunnel";
  collectivetest::Running running(
      [&](const core::Context& ctx) { return tunnel(ctx, viaProxy, kToken, local(server.port()), nullptr, policy); });
  auto link = coord->waitTunnel(10s);
  ASSERT_TRUE(link);
  auto conn = server.accept();
  ASSERT_TRUE(conn.valid());

  // Four seconds without test data, against a limit of one second: a tunnel that took only payload
  // bytes as a sign of life would have dropped the link by now.
  std::this_thread::sleep_for(4 * policy.liveness.silenceLimit);
  auto sent = std::chrono::steady_clock::now();
  link->sendRaw("after a quiet spell");
  ASSERT_EQ(collectivetest::readExact(conn.get(), 19), "after a quiet spell") << "the slow link was dropped";
  // Only a lower bound is checked; it confirms that the message really went through the delaying
  // proxy.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms) << "the bytes crossed the delay";
  ASSERT_TRUE(testsupport::sendAll(conn.get(), "reply"));
  auto back = link->receiveRaw(5s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "reply");
  // A wait of zero only polls, and an empty answer means the tunnel has not ended.
  EXPECT_FALSE(running.wait(0ms)) << "the tunnel is still up";
}

TEST_F(TunnelTest, WithACacheATensorUploadedTwiceComesFromDiskTheSecondTime) {
  testsupport::TempDir dir;
  auto rpc = testsupport::RpcServer::start({});
  ASSERT_NE(rpc.port, 0);
  auto opened = weightcache::Cache::open(dir.path() / "weight-cache", int64_t{1} << 30, testsupport::testCatalog().Models,
                                  [](const auto&) -> core::Result<uint64_t> { return uint64_t{1} << 50; });
  // Opening can succeed and still hold a null pointer, so both levels are checked.
  ASSERT_TRUE(opened && *opened);
  // Declared outside the loop and before each round's running, so the cache outlives the tunnels
  // that hold its raw pointer.
  std::unique_ptr<weightcache::Cache> cache = std::move(*opened);

  const std::string name = "blk.0.ffn_down.weight";
  const std::string data = testsupport::testTensor(name, 65536);
  // Each round opens a new tunnel and allocates a new buffer while the cache stays the same, so a
  // hit in the second round cannot come from state of the first connection.
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "second upload" : "first upload");
    auto running = run(local(rpc.port), cache.get());
    auto link = coord->waitTunnel(10s);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->hello());
    auto buffer = link->allocBuffer(0, data.size());
    ASSERT_TRUE(buffer) << buffer.error().message();
    auto tensor = fakes::rpc::Tensor::bytes(1, buffer->remote, buffer->base, data.size(), name);
    auto known = link->upload(tensor, 0, data);
    ASSERT_TRUE(known) << known.error().message();
    EXPECT_EQ(*known, second) << "the second time the hash suffices: the provider has the tensor on disk";
    // Reading the tensor back matters most in the second round, where the coordinator sent only a
    // hash and the data had to reach the server from the cache.
    EXPECT_EQ(link->getTensor(tensor, 0, data.size()), data) << "the server holds the tensor either way";
    link->close();
    auto r = running.wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_value());
    // Without this wait the second round could ask for the tensor before it is on disk, and the
    // hit expected there would depend on timing.
    cache->settleStores();  // the first upload is stored beside the relay, which may end before it
  }
  auto stats = cache->snapshot();
  // The first upload adds to neither number: one hit avoids exactly the 65536 bytes of one tensor.
  EXPECT_EQ(stats.Hits, 1u);
  EXPECT_EQ(stats.AvoidedBytes, data.size());
}

// A reply split over two messages waits for the coordinator's delayed acknowledgement of the first
// before the second may go: a round trip of tens of milliseconds instead of a fraction of one.
TEST_F(TunnelTest, RepliesThroughTheRelayArriveAsOneMessageOverALinkThatHoldsNothingBack) {
  testsupport::TempDir dir;
  auto rpc = testsupport::RpcServer::start({});
  ASSERT_NE(rpc.port, 0);
  auto opened = weightcache::Cache::open(dir.path() / "weight-cache", int64_t{1} << 30, testsupport::testCatalog().Models);
  ASSERT_TRUE(opened && *opened);
  std::unique_ptr<weightcache::Cache> cache = std::move(*opened);
  auto running = run(local(rpc.port), cache.get());
  auto link = coord->waitTunnel(10s);
  ASSERT_TRUE(link);

#ifndef _WIN32  // the sockets are found by walking the process's descriptor numbers
  // The fake coordinator runs in this process, so both ends of the link are among its own
  // descriptors. Both are checked because each side's socket decides for itself whether small
  // writes are held until earlier ones are acknowledged.
  for (bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "the coordinator's end" : "the provider's end");
    auto fds = testsupport::loopbackConnections(coord->port(), accepted);
    ASSERT_FALSE(fds.empty());
    for (int fd : fds) EXPECT_TRUE(testsupport::noDelay(fd));
  }
#endif

  namespace wire = fakes::rpc;
  std::string device(4, '\0');
  struct Case {
    const char* name;
    uint8_t command;
    std::string payload;
    std::size_t replySize;
  };
  for (const Case& c : std::vector<Case>{
           {"handshake", wire::kHello, std::string(wire::kHelloRequestSize, '\0'), wire::kHelloReplySize},
           {"device count", wire::kDeviceCount, "", 4},
           {"device memory", wire::kGetDeviceMemory, device, 16},
       }) {
    SCOPED_TRACE(c.name);
    link->command(c.command, c.payload);
    auto message = link->receiveRaw();
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->binary);
    // A device count reply is 8 bytes of size and 4 of payload, 12 in all. Had the relay sent the
    // two parts separately, the first message would hold only 8.
    ASSERT_EQ(message->data.size(), 8 + c.replySize) << "the size and the payload in one message";
    EXPECT_EQ(wire::getU64(message->data, 0), c.replySize);
  }
  link->close();
  auto r = running.wait();
  ASSERT_TRUE(r);
}

}  // namespace
}  // namespace provider
