// The fake coordinator's WebSocket links, driven from a client that plays the provider's side.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/coordinator/fake_coordinator.h"
#include "fakes/coordinator/transport.h"
#include "fakes/rpc_server/rpc_wire.h"
#include "bridge.h"
#include "rpc_process.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kLinkToken(64, 'e');
const std::string kLinkPayout = "0x00000000000000000000000000000000000000b2";
// Used both as the modelHash in the hello and as the coordinator's configured digest, so that the
// two agree.
const std::string kStageDigest(64, '1');

// Gives each test a fresh coordinator with one provider already registered; worker_ is the id that
// provider's stage link path must end with.
class CoordinatorLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = fakes::FakeCoordinator::start();
    ASSERT_TRUE(c) << c.error().message();
    coord_ = std::move(*c);
    worker_ = coord_->addProvider(kLinkToken, kLinkPayout);
  }

  // Returns null when the handshake fails; status then tells the tests which HTTP answer refused
  // it.
  std::shared_ptr<fakes::WsLink> dial(const std::string& path, const std::string& token, int* status = nullptr) {
    auto link = fakes::dialWebSocket("127.0.0.1", coord_->port(), path, {{"Authorization", "Bearer " + token}}, status);
    return link ? *link : nullptr;
  }

  // The provider's side of a stage link: its hello, as the stage worker sends it.
  static std::string hello(int64_t stage = 1) {
    // The numbers have to agree with each other and with the tests: layers 16 is end 64 minus
    // start 48, and width 4 is the number of floats in the single row that forwardRows sends.
    Json info = {{"id", nullptr}, {"ok", true}, {"runtime", "b10107-swarm1"}, {"modelSHA256", std::string(64, '9')},
                 {"width", 4}, {"layers", 16}, {"start", 48}, {"end", 64}, {"final", true}, {"vocab", 1000},
                 {"slots", 2}, {"context", 512}, {"fullGpuOffload", true}, {"executionDevice", "gpu"}, {"payloadBytes", 0}};
    Json h = {{"id", "hello"}, {"op", "hello"}, {"stage", stage}, {"modelHash", kStageDigest}, {"boot", std::string(32, 'c')},
              {"info", info}, {"probePassed", true}};
    return *fakes::encodeStageFrame(h, "");
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing or
  // undecodable message is recorded as a failure and an empty frame comes back, so the caller
  // carries on.
  static fakes::StageFrame frame(const std::optional<fakes::WsMessage>& m) {
    EXPECT_TRUE(m);
    auto f = m ? fakes::decodeStageFrame(m->data) : core::fail("none");
    EXPECT_TRUE(f);
    return f ? *f : fakes::StageFrame{};
  }

  std::unique_ptr<fakes::FakeCoordinator> coord_;
  std::string worker_;
};

// An unknown token gives 401, while a registered token on another worker's path gives 403. A
// redirect is reported to the caller as its status and is not followed. The tunnel path sees three
// requests, the 401, the 302 and the success, because the 403 was on a different path.
TEST_F(CoordinatorLinks, RefusesHandshakesWithoutTheRightCredentials) {
  int status = 0;
  EXPECT_FALSE(dial("/api/ai/worker/tunnel", std::string(64, 'f'), &status));
  EXPECT_EQ(status, 401);
  EXPECT_FALSE(dial("/api/ai/shared/worker/community-other", kLinkToken, &status));
  EXPECT_EQ(status, 403);
  coord_->once("/api/ai/worker/tunnel", fakes::Reply::redirect(302, "https://elsewhere.example/tunnel"));
  EXPECT_FALSE(dial("/api/ai/worker/tunnel", kLinkToken, &status));
  EXPECT_EQ(status, 302);
  EXPECT_TRUE(dial("/api/ai/worker/tunnel", kLinkToken)) << "the scripted refusal was used once";
  EXPECT_EQ(coord_->requests("/api/ai/worker/tunnel").size(), 3u);
}

TEST_F(CoordinatorLinks, TunnelSpeaksRpcToTheFakeRpcServer) {
  testsupport::TempDir dir;
  auto record = dir.path() / "rpc.jsonl";
  auto server = fakestest::RpcServerProcess::start({"TESSARYN_FAKE_RPC_RECORD=" + record.string()});
  ASSERT_NE(server.port, 0);

  // The provider's side without a cache: bytes copied both ways between the link and the RPC server.
  auto link = dial("/api/ai/worker/tunnel", kLinkToken);
  ASSERT_TRUE(link);
  auto tcp = testsupport::dialLoopback(server.port);
  ASSERT_TRUE(tcp.valid());
  // Declared after the server, so it is destroyed first and its copying threads are joined before
  // the server object goes away.
  fakestest::Bridge bridge(link, std::move(tcp));

  auto tunnel = coord_->waitTunnel(5s);
  ASSERT_TRUE(tunnel);
  auto hello = tunnel->hello();
  ASSERT_TRUE(hello) << hello.error().message();
  // Folds the version into one number: 4.0.3 gives 400 + 0 + 3 = 403.
  EXPECT_EQ(hello->major * 100 + hello->minor * 10 + hello->patch, 403);
  auto memory = tunnel->deviceMemory(0);
  ASSERT_TRUE(memory);
  // The shift turns MiB into bytes: 16384 MiB is 17179869184 bytes.
  EXPECT_EQ(memory->second, 16384ULL << 20);
  auto buffer = tunnel->allocBuffer(0, 1 << 16);
  ASSERT_TRUE(buffer) << buffer.error().message();
  std::string data(5000, 'd');
  auto tensor = fakes::rpc::Tensor::bytes(1, buffer->remote, buffer->base, 5000, "token_embd.weight");
  auto known = tunnel->upload(tensor, 0, data);
  ASSERT_TRUE(known);
  EXPECT_FALSE(*known) << "the server lacked the data, so it was sent";
  tunnel->graphCompute(0, {tensor.id}, {tensor});
  EXPECT_EQ(tunnel->getTensor(tensor, 0, 5000), data);

  // Closing at the coordinator's end must reach the provider's end of the link, which is what
  // waitClosed checks.
  tunnel->close();
  EXPECT_TRUE(link->waitClosed(5s));
  EXPECT_TRUE(coord_->violations().empty());
}

TEST_F(CoordinatorLinks, StageLinkGreetsAndChecksEveryReply) {
  // The digest sits at index 1 because hello() announces stage 1 by default.
  coord_->configure([](fakes::CoordinatorSettings& s) { s.stageSha256 = {"", kStageDigest}; });
  auto link = dial("/api/ai/shared/worker/" + worker_, kLinkToken);
  ASSERT_TRUE(link);
  link->send(hello());
  auto welcome = frame(link->receive(5s));
  // Json is the ordered type, so this comparison fixes the order of the members as well as their
  // values.
  EXPECT_EQ(welcome.header, (Json{{"op", "welcome"}, {"id", "welcome"}, {"ok", true}, {"payloadBytes", 0}}));

  auto stage = coord_->waitStageLink(5s);
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->workerId(), worker_);
  EXPECT_EQ(stage->runtimeInfo()["width"], 4);

  // The provider answers the first forward correctly and the second with a wrong position.
  std::jthread provider([&] {
    // The reply's position is the request's plus 1 plus wrong. The first reply is therefore right
    // for one row; for a request at position 1 the second says 3 where 2 is due.
    for (int64_t wrong = 0; wrong < 2; ++wrong) {
      auto request = frame(link->receive(10s));
      Json reply = {{"id", request.header["id"]}, {"ok", true}, {"kind", "token"}, {"token", 5}, {"eog", false}, {"pieceHex", "6869"},
                    {"position", request.header["position"].get<int64_t>() + 1 + wrong}};
      link->send(*fakes::encodeStageFrame(reply, ""));
    }
  });
  auto good = stage->forwardRows("s1", 0, {0.1f, 0.2f, 0.3f, 0.4f}, 1);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->header["token"], 5);
  EXPECT_TRUE(coord_->violations().empty());
  // The bad position has to fail the call and also be recorded, so the violations go from none to
  // one.
  EXPECT_FALSE(stage->forwardRows("s1", 1, {0.1f, 0.2f, 0.3f, 0.4f}, 1));
  EXPECT_EQ(coord_->violations().size(), 1u);

  // The code given here must arrive unchanged at the provider's end.
  stage->closeLink(1008, "authorization withdrawn");
  EXPECT_TRUE(link->waitClosed(5s));
  EXPECT_EQ(link->closeCode(), 1008);
}

TEST_F(CoordinatorLinks, StageLinkRefusesAMalformedHelloAndCanWithholdTheWelcome) {
  auto bad = dial("/api/ai/shared/worker/" + worker_, kLinkToken);
  ASSERT_TRUE(bad);
  std::string malformed = hello();
  malformed.push_back('x');  // one byte after the frame
  bad->send(malformed);
  EXPECT_TRUE(bad->waitClosed(5s));
  EXPECT_EQ(bad->closeCode(), 1002);
  EXPECT_EQ(coord_->violations().size(), 1u);

  // Set before the second dial, so that the new link is greeted under the changed setting.
  coord_->configure([](fakes::CoordinatorSettings& s) { s.sendWelcome = false; });
  auto quiet = dial("/api/ai/shared/worker/" + worker_, kLinkToken);
  ASSERT_TRUE(quiet);
  quiet->send(hello());
  ASSERT_TRUE(coord_->waitStageLink(5s));  // the malformed one
  auto stage = coord_->waitStageLink(5s);
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->hello().header["boot"], std::string(32, 'c'));
  EXPECT_FALSE(quiet->receive(200ms)) << "no welcome was sent";
  // The explicit length is needed because the text holds zero bytes: one byte, three zeros and two
  // braces make 6, and without it the string would end at the first zero.
  stage->sendRaw(std::string("\x02\0\0\0{}", 6));
  EXPECT_EQ(quiet->receive(5s)->data, std::string("\x02\0\0\0{}", 6)) << "raw bytes go out as they are";
}

}  // namespace

namespace {

// A link of the fake's server that the test lets go of is gone, even when a message was queued for it
// after its connection had ended (the devnet's coordinator does that when a provider leaves): nothing
// may keep it, its connection and its queued work alive in a cycle.
TEST(FakeTransport, ReleasedServerLinkIsFreedWithWorkQueuedAfterItsConnectionEnded) {
  // Carries the server's end of the link from the accept callback to the test. The pointer is
  // moved in, and get() moves it out again, so neither the callback nor the promise keeps a
  // reference that would spoil the check at the end.
  std::promise<std::shared_ptr<fakes::WsLink>> accepted;
  auto server = fakes::HttpWsServer::listen(
      "127.0.0.1", 0, std::nullopt,
      fakes::Routing{[](const fakes::Received&) -> std::optional<fakes::Reply> { return std::nullopt; },
                     [&accepted](std::shared_ptr<fakes::WsLink> link) { accepted.set_value(std::move(link)); }});
  ASSERT_TRUE(server) << server.error().message();
  auto client = fakes::dialWebSocket("127.0.0.1", (*server)->port(), "/link", {});
  ASSERT_TRUE(client) << client.error().message();
  auto pending = accepted.get_future();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto link = pending.get();

  client->reset();  // the peer goes away
  ASSERT_TRUE(link->waitClosed(10s));
  (*server)->stop();  // every connection thread has ended
  // These calls must come after stop(): with the connection threads gone, the test covers work
  // that is queued when nothing is left to run it.
  link->send("too late");
  link->close(1000);

  // The weak pointer does not keep the link alive, so after the reset it is expired only if the
  // test held the last reference.
  std::weak_ptr<fakes::WsLink> watch = link;
  link.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
