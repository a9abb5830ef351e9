#include "weightcache/relay.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/sync.h"
#include "platform/io.h"
#include "platform/socket.h"
#include "support/loopback.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"
#include "support/test_tensors.h"

namespace weightcache {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::testTensor;

constexpr auto ioTimeout = 20s;

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string frame(uint8_t command, std::string_view payload) {
  return std::string(1, static_cast<char>(command)) + le64(payload.size()) + std::string(payload);
}
std::string frameHeader(uint8_t command, uint64_t size) { return std::string(1, static_cast<char>(command)) + le64(size); }
std::string reply(std::string_view payload) { return le64(payload.size()) + std::string(payload); }

// A serialized tensor and its destination offset, as the client would send them; `seed` makes it unique.
std::string tensorHeader(int seed) {
  std::string h(rpc::tensorHeaderSize, '\0');
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<char>(i * 7 + seed);
  return h;
}

uint64_t hashOf(const Entry& e) { return testsupport::fnv1a64(testTensor(e.Name, e.Size)); }
std::string hashFrame(const std::string& header, uint64_t hash) { return frame(rpc::setTensorHash, header + le64(hash)); }
std::string dataFrame(const std::string& header, std::string_view data) {
  return frame(rpc::setTensor, header + std::string(data));
}

// The test's end of a socket pair: a scripted RPC client or server, with time limits on every wait.
class Peer {
 public:
  explicit Peer(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  ~Peer() { join(); }

  void send(std::string data) {
    join();
    // Large frames go out from a thread of their own while the test reads the other side.
    writer_ = std::jthread([this, data = std::move(data)] { (void)platform::writeAll(fd_.get(), data); });
  }

  // Exactly `n` bytes, or what arrived before the stream ended or the time limit passed.
  std::string read(std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      if (!testsupport::readableWithin(fd_.get(), ioTimeout)) break;
      auto got = platform::readSome(fd_.get(), std::span(buf, std::min(sizeof buf, n - out.size())));
      if (!got || *got == 0) break;
      out.append(buf, *got);
    }
    return out;
  }

  // True when nothing arrives for `d` (the relay is waiting).
  bool quietFor(std::chrono::milliseconds d) { return !testsupport::readableWithin(fd_.get(), d); }

  // True when the relay closed its side: nothing more arrives, only the end.
  bool closedByRelay() { return testsupport::peerClosed(fd_.get(), ioTimeout); }

  void close() {
    join();
    platform::shutdownSocket(fd_.get());
  }

 private:
  void join() {
    if (writer_.joinable()) writer_.join();
  }
  platform::UniqueFd fd_;
  std::jthread writer_;
};

// A connected pair over the loopback interface, which every system offers.
std::pair<platform::UniqueFd, platform::UniqueFd> socketPair() {
  auto pair = testsupport::loopbackPair();
  return {std::move(pair.dialled), std::move(pair.accepted)};
}

// A stream that notes the size of every write: on the tunnel each write to the client is a message.
class WriteRecorder final : public ByteStream {
 public:
  explicit WriteRecorder(platform::UniqueFd fd) : inner_(std::move(fd)) {}

  core::Result<std::size_t> read(std::span<char> buf) override { return inner_.read(buf); }
  core::Result<void> write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      writes_.push_back(data.size());
    }
    return inner_.write(data);
  }
  void close() override { inner_.close(); }

  // The sizes of the writes so far, and forgets them.
  std::vector<std::size_t> take() {
    std::lock_guard lock(mu_);
    return std::exchange(writes_, {});
  }

 private:
  platform::SocketStream inner_;
  std::mutex mu_;
  std::vector<std::size_t> writes_;
};

// One relayed connection between a scripted client and a scripted server.
class Connection {
 public:
  explicit Connection(Cache* cache, core::Context ctx = core::Context::background()) {
    auto [clientPeer, clientSide] = socketPair();
    auto [serverPeer, serverSide] = socketPair();
    client = std::make_unique<Peer>(std::move(clientPeer));
    server = std::make_unique<Peer>(std::move(serverPeer));
    clientStream_ = std::make_unique<WriteRecorder>(std::move(clientSide));
    serverStream_ = std::make_unique<platform::SocketStream>(std::move(serverSide));
    thread_ = std::jthread([this, cache, ctx] { result_.trySend(relay(ctx, *clientStream_, *serverStream_, cache)); });
  }
  ~Connection() {
    client->close();
    server->close();
  }

  // Handshake with a server reporting `version`; returns what the client received.
  std::string handshake(std::array<uint8_t, 3> version) {
    client->send(frame(rpc::hello, std::string(rpc::helloSize, '\xab')));
    serverGotHello = server->read(rpc::commandHeaderSize + rpc::helloSize);
    std::string answer(rpc::helloReplySize, '\x55');
    for (int i = 0; i < 3; ++i) answer[i] = static_cast<char>(version[i]);
    answer[3] = '\x07';
    server->send(reply(answer));
    return client->read(rpc::replyHeaderSize + rpc::helloReplySize);
  }
  void pinnedHandshake() { ASSERT_EQ(handshake({4, 0, 3}).size(), rpc::replyHeaderSize + rpc::helloReplySize); }

  // What Relay returned; fails the test when it does not return in time.
  core::Result<void> result() {
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), ioTimeout);
    auto r = result_.receive(ctx);
    if (!r) {
      ADD_FAILURE() << "Relay did not return";
      return core::fail("Relay did not return");
    }
    return *r;
  }

  // The sizes of the relay's writes to the client since the last call.
  std::vector<std::size_t> clientWrites() { return clientStream_->take(); }

  std::unique_ptr<Peer> client, server;
  std::string serverGotHello;

 private:
  std::unique_ptr<WriteRecorder> clientStream_;
  std::unique_ptr<platform::SocketStream> serverStream_;
  core::Channel<core::Result<void>> result_{1};
  std::jthread thread_;
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models = testsupport::testCatalog().Models;
    // Over the relay's 256 MiB limit; its data never exists, the size field is all the relay sees.
    huge = {"output.weight", (int64_t{256} << 20) + 1, std::string(64, 'f'), "0123456789abcdef"};
    models.push_back({std::string(64, 'e'), int64_t{1} << 31, {huge}});
    cache = openCache(1 << 30);
  }

  std::unique_ptr<Cache> openCache(int64_t limit) {
    auto opened = Cache::open(tmp.path() / "weight-cache", limit, models,
                       [](const auto&) -> core::Result<uint64_t> { return uint64_t{1} << 50; });
    if (!opened || !*opened) throw std::runtime_error("cannot open the cache");
    return std::move(*opened);
  }

  const Entry& entry(std::string_view name) const {
    for (const auto& m : models) {
      for (const auto& e : m.Entries) {
        if (e.Name == name) return e;
      }
    }
    throw std::runtime_error("no such entry");
  }
  bool cached(const Entry& e) const { return std::filesystem::exists(tmp.path() / "weight-cache" / e.SHA256); }

  testsupport::TempDir tmp;
  std::vector<Model> models;
  Entry huge;
  std::unique_ptr<Cache> cache;
};

TEST_F(RelayTest, PinnedHandshakeHidesBothSidesDetails) {
  Connection c(cache.get());
  std::string got = c.handshake({4, 0, 3});
  EXPECT_EQ(c.serverGotHello, frameHeader(rpc::hello, 24) + std::string(24, '\0'));
  std::string expected = le64(28) + std::string("\x04\x00\x03\x07", 4) + std::string(24, '\0');
  EXPECT_EQ(got, expected);
}

TEST_F(RelayTest, OtherServerVersionsEndTheConnection) {
  for (auto version : {std::array<uint8_t, 3>{4, 0, 2}, std::array<uint8_t, 3>{5, 0, 0}}) {
    Connection c(cache.get());
    EXPECT_EQ(c.handshake(version), "");
    auto r = c.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cache requires pinned RPC v4.0.3");
    EXPECT_TRUE(c.client->closedByRelay());
  }
}

struct Violation {
  const char* name;
  bool handshakeFirst;
  std::string clientSends;
  std::string serverAnswers;  // to the relay's handshake, when the client starts one
  const core::Error* expected;
};

TEST_F(RelayTest, ProtocolViolationsEndTheConnectionWithTheirError) {
  const std::string header = tensorHeader(1);
  const Violation cases[] = {
      {"hash before handshake", false, hashFrame(header, 1), "", &handshakeRequired()},
      {"handshake of 25 bytes", false, frame(rpc::hello, std::string(25, '\0')), "", &unsupportedHandshake()},
      {"server version frame of 27 bytes", false, frame(rpc::hello, std::string(24, '\0')),
       reply(std::string("\x04\x00\x03", 3) + std::string(24, '\0')), &unsupportedVersionFrame()},
      {"second handshake", true, frame(rpc::hello, std::string(24, '\0')), "", &unsupportedHandshake()},
      {"command 17", true, frameHeader(17, 0), "", &unsupportedFrame()},
      {"payload of 2 GiB and one byte", true, frameHeader(8, (uint64_t{1} << 31) + 1), "", &unsupportedFrame()},
      {"tensor hash of 311 bytes", true, frame(rpc::setTensorHash, std::string(311, '\0')), "",
       &invalidTensorHashFrame()},
      {"tensor data of 303 bytes", true, frame(rpc::setTensor, std::string(303, '\0')), "",
       &invalidTensorDataFrame()},
  };
  for (const auto& v : cases) {
    SCOPED_TRACE(v.name);
    Connection c(cache.get());
    if (v.handshakeFirst) c.pinnedHandshake();
    c.client->send(v.clientSends);
    if (!v.serverAnswers.empty()) {
      c.server->read(rpc::commandHeaderSize + rpc::helloSize);
      c.server->send(v.serverAnswers);
    }
    auto r = c.result();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*v.expected)) << r.error().message();
    EXPECT_TRUE(c.client->closedByRelay());
    // Nothing of the faulty frame reached the server.
    EXPECT_TRUE(c.server->closedByRelay());
  }
}

TEST_F(RelayTest, CachedTensorGoesToTheServerFromDiskAndTheClientHearsItIsThere) {
  const Entry& e = entry("token_embd.weight");  // 1 MiB and 7 bytes: many chunks
  const std::string data = testTensor(e.Name, e.Size);
  cache->store(e, data);
  ASSERT_TRUE(cached(e));

  Connection c(cache.get());
  c.pinnedHandshake();
  const std::string header = tensorHeader(2);
  c.client->send(hashFrame(header, hashOf(e)));
  EXPECT_EQ(c.server->read(9 + 304 + data.size()), frameHeader(rpc::setTensor, 304 + data.size()) + header + data);
  EXPECT_EQ(c.client->read(9), std::string("\x01\0\0\0\0\0\0\0\x01", 9));
  Stats s = cache->snapshot();
  EXPECT_EQ(s.Hits, 1u);
  EXPECT_EQ(s.AvoidedBytes, data.size());
  EXPECT_EQ(s.Misses, 0u);
}

TEST_F(RelayTest, MissedTensorIsStoredFromTheDataFrameThatFollows) {
  const Entry& e = entry("output.weight");  // 200,003 bytes: crosses chunk boundaries
  const std::string data = testTensor(e.Name, e.Size);
  const std::string header = tensorHeader(3);
  {
    Connection c(cache.get());
    c.pinnedHandshake();
    c.client->send(hashFrame(header, hashOf(e)));
    EXPECT_EQ(c.server->read(9 + 312), hashFrame(header, hashOf(e)));
    c.server->send(reply("\x00"s));
    EXPECT_EQ(c.client->read(9), reply("\x00"s));
    c.client->send(dataFrame(header, data));
    EXPECT_EQ(c.server->read(9 + 304 + data.size()), dataFrame(header, data));
    c.client->close();
    (void)c.result();  // waits for the relay to end; how it ends is checked elsewhere
  }
  cache->settleStores();  // the store runs beside the relay
  EXPECT_TRUE(cached(e));
  Stats s = cache->snapshot();
  EXPECT_EQ(s.Misses, 1u);
  EXPECT_EQ(s.WrittenBytes, data.size());

  // The next connection gets it from the cache.
  Connection again(cache.get());
  again.pinnedHandshake();
  again.client->send(hashFrame(header, hashOf(e)));
  EXPECT_EQ(again.server->read(9 + 304 + data.size()), dataFrame(header, data));
  EXPECT_EQ(again.client->read(9), reply("\x01"s));
  EXPECT_EQ(cache->snapshot().Hits, 1u);
}

// A cache whose disk answers the free-space question only when the test lets it: a store waits there,
// inside its pruning, for as long as the test wants the disk to be slow.
class SlowDiskTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    cache.reset();
    auto opened = Cache::open(tmp.path() / "weight-cache", 1 << 30, models, [this](const auto&) -> core::Result<uint64_t> {
      if (slow) diskFree.wait();
      return uint64_t{1} << 50;
    });
    if (!opened || !*opened) throw std::runtime_error("cannot open the cache");
    cache = std::move(*opened);
    slow = true;
  }
  void TearDown() override { diskFree.set(); }

  // Announces the tensor, has the server ask for it and sends it; the server has it all on return.
  void upload(Connection& c, const Entry& e, int seed) {
    const std::string data = testTensor(e.Name, e.Size), header = tensorHeader(seed);
    c.client->send(hashFrame(header, hashOf(e)));
    ASSERT_EQ(c.server->read(9 + 312), hashFrame(header, hashOf(e)));
    c.server->send(reply("\x00"s));
    ASSERT_EQ(c.client->read(9), reply("\x00"s));
    c.client->send(dataFrame(header, data));
    ASSERT_EQ(c.server->read(9 + 304 + data.size()), dataFrame(header, data));
  }

  std::atomic<bool> slow{false};
  core::Event diskFree;
};

TEST_F(SlowDiskTest, StoringATensorDoesNotHoldUpTheNextCommand) {
  const Entry& e = entry("token_embd.weight");
  Connection c(cache.get());
  c.pinnedHandshake();
  upload(c, e, 3);
  // The store now waits for the disk; the relay carries on.
  c.client->send(frame(1, "next"));
  EXPECT_EQ(c.server->read(9 + 4), frame(1, "next"));
  c.server->send(reply("ok"));
  EXPECT_EQ(c.client->read(10), reply("ok"));
  EXPECT_EQ(cache->snapshot().WrittenBytes, 0u);
  EXPECT_FALSE(cached(e));

  diskFree.set();
  cache->settleStores();
  EXPECT_TRUE(cached(e));
  Stats s = cache->snapshot();
  EXPECT_EQ(s.WrittenBytes, static_cast<uint64_t>(e.Size));
  EXPECT_EQ(s.WriteFailures + s.SkippedStores, 0u);
}

TEST_F(SlowDiskTest, ARelayWithTwoTensorsWaitingForTheDiskWaitsBeforeTakingAThird) {
  const Entry* tensors[] = {&entry("output.weight"), &entry("blk.0.ffn_down.weight"), &entry("blk.1.ffn_down.weight")};
  Connection c(cache.get());
  c.pinnedHandshake();
  upload(c, *tensors[0], 1);
  upload(c, *tensors[1], 2);
  // The third: the relay passes the frame's head on and then waits for room before it reads the data.
  const Entry& third = *tensors[2];
  const std::string data = testTensor(third.Name, third.Size), header = tensorHeader(3);
  c.client->send(hashFrame(header, hashOf(third)));
  ASSERT_EQ(c.server->read(9 + 312), hashFrame(header, hashOf(third)));
  c.server->send(reply("\x00"s));
  ASSERT_EQ(c.client->read(9), reply("\x00"s));
  c.client->send(dataFrame(header, data));
  EXPECT_EQ(c.server->read(9 + 304), frameHeader(rpc::setTensor, 304 + data.size()) + header);
  EXPECT_TRUE(c.server->quietFor(300ms));

  diskFree.set();
  EXPECT_EQ(c.server->read(data.size()), data);
  cache->settleStores();
  for (const Entry* e : tensors) EXPECT_TRUE(cached(*e)) << e->Name;
  EXPECT_EQ(cache->snapshot().SkippedStores, 0u);
}

TEST_F(SlowDiskTest, ATensorAnnouncedAgainWhileItsStoreIsPendingComesFromTheCache) {
  const Entry& e = entry("output.weight");
  const std::string data = testTensor(e.Name, e.Size), header = tensorHeader(7);
  Connection c(cache.get());
  c.pinnedHandshake();
  upload(c, e, 7);
  // Announced again before its store has reached the disk: the relay waits for the store instead of
  // having the client send the tensor a second time.
  c.client->send(hashFrame(header, hashOf(e)));
  EXPECT_TRUE(c.server->quietFor(200ms));
  diskFree.set();
  EXPECT_EQ(c.server->read(9 + 304 + data.size()), dataFrame(header, data));
  EXPECT_EQ(c.client->read(9), reply("\x01"s));
  EXPECT_EQ(cache->snapshot().Hits, 1u);
}

TEST_F(SlowDiskTest, ClosingTheCacheStopsItsStoresAndCountsThemSkipped) {
  Connection c(cache.get());
  c.pinnedHandshake();
  upload(c, entry("output.weight"), 1);
  upload(c, entry("blk.0.ffn_up.weight"), 2);
  // Once the close has dropped the queued tensor, the disk answers the store in progress, which then ends
  // at its next step without writing.
  std::jthread disk([&] {
    while (cache->snapshot().SkippedStores == 0) std::this_thread::sleep_for(1ms);
    diskFree.set();
  });
  (void)cache->close();
  disk.join();
  Stats s = cache->snapshot();
  EXPECT_EQ(s.SkippedStores, 2u);
  EXPECT_EQ(s.WrittenBytes + s.WriteFailures, 0u);
  EXPECT_FALSE(cached(entry("output.weight")));
  for (const auto& file : std::filesystem::directory_iterator(tmp.path() / "weight-cache")) {
    EXPECT_FALSE(file.path().extension() == ".tmp") << file.path();
  }
}

struct NotStored {
  const char* name;
  std::string between;       // frames between the hash reply and the data frame
  std::string serverAnswer;  // the server's reply to them, if any
  int headerSeedOfData;
};

TEST_F(RelayTest, DataFrameIsOnlyForwardedWhenItDoesNotFollowItsHashAtOnce) {
  const Entry& e = entry("blk.0.ffn_up.weight");
  const std::string data = testTensor(e.Name, e.Size);
  const std::string header = tensorHeader(4);
  const NotStored cases[] = {
      {"header byte changed", "", "", 5},
      {"command with a reply in between", frame(1, ""), reply("abc"), 4},
      {"command without a reply in between", frame(rpc::graphCompute, "graph"), "", 4},
  };
  for (const auto& n : cases) {
    SCOPED_TRACE(n.name);
    Connection c(cache.get());
    c.pinnedHandshake();
    c.client->send(hashFrame(header, hashOf(e)));
    EXPECT_EQ(c.server->read(9 + 312), hashFrame(header, hashOf(e)));
    c.server->send(reply("\x00"s));
    EXPECT_EQ(c.client->read(9), reply("\x00"s));
    if (!n.between.empty()) {
      c.client->send(n.between);
      EXPECT_EQ(c.server->read(n.between.size()), n.between);
      if (!n.serverAnswer.empty()) {
        c.server->send(n.serverAnswer);
        EXPECT_EQ(c.client->read(n.serverAnswer.size()), n.serverAnswer);
      }
    }
    std::string frameSent = dataFrame(tensorHeader(n.headerSeedOfData), data);
    c.client->send(frameSent);
    EXPECT_EQ(c.server->read(frameSent.size()), frameSent);
    c.client->close();
    (void)c.result();  // waits for the relay to end; how it ends is checked elsewhere
    EXPECT_FALSE(cached(e));
    EXPECT_EQ(cache->snapshot().WrittenBytes, 0u);
  }
}

TEST_F(RelayTest, TensorsTooLargeForTheRelayOrTheLimitAreNeverLookedUp) {
  {
    Connection c(cache.get());
    c.pinnedHandshake();
    c.client->send(hashFrame(tensorHeader(6), 0x0123456789abcdefULL));
    EXPECT_EQ(c.server->read(9 + 312), hashFrame(tensorHeader(6), 0x0123456789abcdefULL));
    c.server->send(reply("\x00"s));
    EXPECT_EQ(c.client->read(9), reply("\x00"s));
  }
  EXPECT_EQ(cache->snapshot().Misses, 0u);

  cache.reset();
  auto small = openCache(1 << 20);
  const Entry& e = entry("token_embd.weight");  // one MiB and 7 bytes, over the limit
  const std::string data = testTensor(e.Name, e.Size);
  Connection c(small.get());
  c.pinnedHandshake();
  c.client->send(hashFrame(tensorHeader(7), hashOf(e)));
  EXPECT_EQ(c.server->read(9 + 312), hashFrame(tensorHeader(7), hashOf(e)));
  c.server->send(reply("\x00"s));
  EXPECT_EQ(c.client->read(9), reply("\x00"s));
  c.client->send(dataFrame(tensorHeader(7), data));
  EXPECT_EQ(c.server->read(9 + 304 + data.size()), dataFrame(tensorHeader(7), data));
  c.client->close();
  (void)c.result();  // waits for the relay to end; how it ends is checked elsewhere
  Stats s = small->snapshot();
  EXPECT_EQ(s.Misses, 0u);
  EXPECT_EQ(s.WrittenBytes + s.WriteFailures, 0u);
  EXPECT_FALSE(cached(e));
}

TEST_F(RelayTest, CommandsTenAndSixteenHaveNoReplyWithOrWithoutCache) {
  for (Cache* withCache : {cache.get(), static_cast<Cache*>(nullptr)}) {
    Connection c(withCache);
    c.pinnedHandshake();
    std::string frames = frame(rpc::graphCompute, "graph") + frame(rpc::graphRecompute, "") + frame(11, "mem");
    c.client->send(frames);
    // The relay waits for no reply to 10 or 16, or the third frame would never reach the server.
    EXPECT_EQ(c.server->read(frames.size()), frames);
    c.server->send(reply("free and total"));
    EXPECT_EQ(c.client->read(8 + 14), reply("free and total"));
  }
}

TEST_F(RelayTest, PayloadsAndRepliesOfTwoGiBAreAccepted) {
  Connection c(cache.get());
  c.pinnedHandshake();
  c.client->send(frameHeader(8, uint64_t{1} << 31));
  EXPECT_EQ(c.server->read(9), frameHeader(8, uint64_t{1} << 31));

  Connection r(cache.get());
  r.pinnedHandshake();
  r.client->send(frame(8, "get"));
  EXPECT_EQ(r.server->read(12), frame(8, "get"));
  // The size goes to the client with the first part of the payload.
  const std::string start = testTensor("start of a 2 GiB reply", 100'000);
  r.server->send(le64(uint64_t{1} << 31) + start);
  EXPECT_EQ(r.client->read(8 + start.size()), le64(uint64_t{1} << 31) + start);

  Connection tooLarge(cache.get());
  tooLarge.pinnedHandshake();
  tooLarge.client->send(frame(8, "get"));
  EXPECT_EQ(tooLarge.server->read(12), frame(8, "get"));
  tooLarge.server->send(le64((uint64_t{1} << 31) + 1));
  auto result = tooLarge.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "RPC response too large");
}

TEST_F(RelayTest, ClientClosingWhileTheRelayWaitsForTheServerEndsIt) {
  Connection c(cache.get());
  c.pinnedHandshake();
  c.client->send(frame(1, ""));
  EXPECT_EQ(c.server->read(9), frame(1, ""));
  c.client->close();
  EXPECT_TRUE(c.server->closedByRelay());
  (void)c.result();  // waits for the relay to end; how it ends is checked elsewhere
}

TEST_F(RelayTest, EndOfTheContextClosesBothSides) {
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  Connection c(cache.get(), ctx);
  c.pinnedHandshake();
  cancel();
  auto r = c.result();
  EXPECT_FALSE(r);
  EXPECT_TRUE(c.client->closedByRelay());
  EXPECT_TRUE(c.server->closedByRelay());
}

// Every write to the client becomes a message on the tunnel, and a reply whose size travels alone waits
// for the coordinator's delayed acknowledgement before the rest may follow.
TEST_F(RelayTest, EachReplyReachesTheClientInOneWrite) {
  const Entry& e = entry("blk.0.ffn_down.weight");
  const std::string data = testTensor(e.Name, e.Size);
  cache->store(e, data);
  ASSERT_TRUE(cached(e));

  Connection c(cache.get());
  c.pinnedHandshake();
  EXPECT_EQ(c.clientWrites(), std::vector<std::size_t>{8 + 28}) << "handshake";

  c.client->send(hashFrame(tensorHeader(8), hashOf(e)));
  EXPECT_EQ(c.server->read(9 + 304 + data.size()).size(), 9 + 304 + data.size());
  EXPECT_EQ(c.client->read(9), reply("\x01"s));
  EXPECT_EQ(c.clientWrites(), std::vector<std::size_t>{9}) << "answered from the cache";

  struct Relayed {
    const char* name;
    std::vector<std::string> serverSends;  // the reply as the server writes it, piece by piece
  };
  const Relayed cases[] = {
      {"empty reply", {le64(0)}},
      {"reply in one piece", {reply("free and total")}},
      {"size first, payload after a pause", {le64(14), "free and total"}},
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.name);
    c.client->send(frame(11, "mem"));
    EXPECT_EQ(c.server->read(12), frame(11, "mem"));
    std::string whole;
    for (const auto& piece : r.serverSends) {
      if (!whole.empty()) std::this_thread::sleep_for(20ms);
      c.server->send(piece);
      whole += piece;
    }
    EXPECT_EQ(c.client->read(whole.size()), whole);
    EXPECT_EQ(c.clientWrites(), std::vector<std::size_t>{whole.size()});
  }

  // A reply larger than one message: the size travels with the first part.
  const std::string large = testTensor("large reply", 200'000);
  c.client->send(frame(8, "get"));
  EXPECT_EQ(c.server->read(12), frame(8, "get"));
  c.server->send(reply(large));
  EXPECT_EQ(c.client->read(8 + large.size()), reply(large));
  auto writes = c.clientWrites();
  ASSERT_FALSE(writes.empty());
  EXPECT_GT(writes.front(), 8u);
}

}  // namespace
}  // namespace weightcache
