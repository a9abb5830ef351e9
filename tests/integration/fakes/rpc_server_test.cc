// The fake ggml-rpc-server, driven as a process over real TCP connections.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/hex.h"
#include "fakes/rpc_server/rpc_wire.h"
#include "core/sha256.h"
#include "rpc_process.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"

namespace {

using namespace fakes::rpc;
using fakestest::RpcServerProcess;

// Runs servers that write what they receive to a record file in a temporary directory, which the
// tests read back as JSON lines. Servers started within one test share that file.
class RpcServerTest : public ::testing::Test {
 protected:
  // Adds the record path to the caller's environment. A failed start is reported but does not stop
  // the test, since a function that returns a value cannot use ASSERT.
  RpcServerProcess start(std::vector<std::string> env = {}) {
    env.push_back("TESSARYN_FAKE_RPC_RECORD=" + record().string());
    auto p = RpcServerProcess::start(env);
    EXPECT_NE(p.port, 0) << "the fake RPC server did not come up";
    return p;
  }
  std::filesystem::path record() const { return dir_.path() / "record.jsonl"; }
  std::vector<nlohmann::json> recorded() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);  // the server may be writing the last line right now
      if (!j.is_discarded()) lines.push_back(j);
    }
    return lines;
  }
  // Lines without a command field, such as violation events, read as "" and are left out.
  std::vector<nlohmann::json> recorded(const std::string& command) const {
    std::vector<nlohmann::json> out;
    for (auto& l : recorded()) {
      if (l.value("command", "") == command) out.push_back(l);
    }
    return out;
  }

  // One command and its reply payload.
  static std::optional<std::string> call(platform::NativeHandle fd, uint8_t cmd, std::string_view payload) {
    // A reply is an 8-byte length followed by that many bytes. An empty reply therefore gives an
    // empty string, while a closed connection or a timeout gives nothing. Commands that have no
    // reply must be sent with sendAll, or this would wait out the timeout.
    if (!testsupport::sendAll(fd, commandFrame(cmd, payload))) return std::nullopt;
    auto size = testsupport::readExact(fd, 8);
    if (!size) return std::nullopt;
    return testsupport::readExact(fd, getU64(*size, 0));
  }
  static std::optional<std::string> hello(platform::NativeHandle fd, std::string caps = std::string(24, '\0')) { return call(fd, kHello, caps); }

  testsupport::TempDir dir_;
};

TEST_F(RpcServerTest, AnswersTheHandshakeWithTheChosenVersion) {
  // The first case takes the default version and the second sets it through the environment.
  for (auto [env, expected] : {std::pair<std::string, std::string>{"", std::string("\x04\x00\x03", 3)},
                               {"TESSARYN_FAKE_RPC_VERSION=4.0.2", std::string("\x04\x00\x02", 3)}}) {
    auto server = start(env.empty() ? std::vector<std::string>{} : std::vector<std::string>{env});
    auto fd = testsupport::dialLoopback(server.port);
    // A filler other than the default zeros shows in the record that these very bytes arrived.
    auto reply = hello(fd.get(), std::string(24, '\x07'));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), kHelloReplySize);
    EXPECT_EQ(reply->substr(0, 3), expected);
    EXPECT_EQ((*reply)[4], '\xa0') << "capability bytes carry the recognisable pattern";
  }
  auto hellos = recorded("HELLO");
  // One HELLO from each of the two servers, in the order they ran.
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[0]["payloadHex"], core::hex(std::string(24, '\x07')));
}

TEST_F(RpcServerTest, StoresTensorDataAndSendsNoReplyForTensorDataOrGraphs) {
  auto server = start();
  auto fd = testsupport::dialLoopback(server.port);
  ASSERT_TRUE(hello(fd.get()));

  std::string alloc;
  // An allocation request is a 32-bit device index and a 64-bit size, 12 bytes in all.
  putU32(alloc, 0);
  putU64(alloc, 4096);
  auto buffer = call(fd.get(), kAllocBuffer, alloc);
  ASSERT_TRUE(buffer && buffer->size() == 16);
  // The first 8 bytes of the reply are the buffer's handle, which the later requests carry. Its
  // base address has to be asked for separately.
  uint64_t remote = getU64(*buffer, 0);
  ASSERT_NE(remote, 0u);
  std::string ptr;
  putU64(ptr, remote);
  auto base = call(fd.get(), kBufferGetBase, ptr);
  ASSERT_TRUE(base);

  std::string data = "weights of a public tensor";
  // Places the 26 bytes of data 64 bytes into the 4096-byte buffer, so they occupy offsets 64 to
  // 89 and a nonzero start is exercised.
  Tensor t = Tensor::bytes(1, remote, getU64(*base, 0) + 64, static_cast<uint32_t>(data.size()), "blk.0.ffn_down.weight");
  // The hash query is the tensor, a 64-bit offset and the 64-bit hash of the data, without the
  // data itself.
  std::string hashReq = t.serialize();
  putU64(hashReq, 0);
  putU64(hashReq, fnv64(data));
  EXPECT_EQ(call(fd.get(), kSetTensorHash, hashReq), std::string(1, '\0')) << "no cache: every hash is unknown";

  std::string set = t.serialize();
  putU64(set, 0);
  ASSERT_TRUE(testsupport::sendAll(fd.get(), commandFrame(kSetTensor, set + data)));
  // The graph is laid out as device, node count, node ids, tensor count and tensors, here with one
  // node that refers to the one tensor by its id.
  std::string graph;
  putU32(graph, 0);
  putU32(graph, 1);
  putU64(graph, t.id);
  putU32(graph, 1);
  graph += t.serialize();
  ASSERT_TRUE(testsupport::sendAll(fd.get(), commandFrame(kGraphCompute, graph)));
  std::string device;
  putU32(device, 0);
  // Valid only after the graph above; a recompute without one is a violation, as a later test
  // shows.
  ASSERT_TRUE(testsupport::sendAll(fd.get(), commandFrame(kGraphRecompute, device)));
  // The next bytes on the wire are the reply to this read, so nothing answered the three before.
  std::string get = t.serialize();
  putU64(get, 0);
  putU64(get, data.size());
  EXPECT_EQ(call(fd.get(), kGetTensor, get), data);

  auto sets = recorded("SET_TENSOR");
  ASSERT_EQ(sets.size(), 1u);
  // Sixteen digits and the terminator. Padding with zeros matters because the record is compared
  // as text.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv64(data)));
  EXPECT_EQ(sets[0]["fnv64"], hex);
  EXPECT_EQ(sets[0]["sha256"], core::sha256Hex(data));
  // The recorded header is the tensor and offset without the data that followed them.
  EXPECT_EQ(sets[0]["headerHex"], core::hex(set));
  EXPECT_EQ(recorded("GRAPH_COMPUTE").size(), 1u);
}

TEST_F(RpcServerTest, WithACacheKnowsHashesOfEarlierUploads) {
  auto server = start({"TESSARYN_FAKE_RPC_CACHE=1"});
  std::string data(1000, 'w');
  // Each pass allocates its own buffer on a new connection, so a hash known in the second pass
  // must come from the server's cache and not from connection state.
  for (int connection = 0; connection < 2; ++connection) {
    auto fd = testsupport::dialLoopback(server.port);
    ASSERT_TRUE(hello(fd.get()));
    std::string alloc;
    putU32(alloc, 0);
    putU64(alloc, 4096);
    auto buffer = call(fd.get(), kAllocBuffer, alloc);
    ASSERT_TRUE(buffer);
    std::string ptr;
    putU64(ptr, getU64(*buffer, 0));
    auto base = call(fd.get(), kBufferGetBase, ptr);
    Tensor t = Tensor::bytes(1, getU64(*buffer, 0), getU64(*base, 0), 1000, "output.weight");
    std::string hashReq = t.serialize();
    putU64(hashReq, 0);
    putU64(hashReq, fnv64(data));
    // The reply is a single byte: 0 for an unknown hash, 1 for one the server already holds.
    EXPECT_EQ(call(fd.get(), kSetTensorHash, hashReq), std::string(1, connection == 0 ? '\0' : '\1'));
    if (connection == 0) {
      std::string set = t.serialize();
      putU64(set, 0);
      ASSERT_TRUE(testsupport::sendAll(fd.get(), commandFrame(kSetTensor, set + data)));
      // The upload has no reply, so this round trip makes sure the server has got past it before
      // the connection closes and the next one asks for the hash.
      ASSERT_TRUE(call(fd.get(), kDeviceCount, ""));
    }
  }
}

TEST_F(RpcServerTest, EndsTheConnectionAtTheFirstViolation) {
  // Handle 99 was never allocated on the connection, so the write has no buffer to land in.
  Tensor stray = Tensor::bytes(1, 99, 0, 4, "stray");
  std::string strayWrite = stray.serialize() + std::string(8, '\0') + "data";
  std::string device(4, '\0');
  struct Case {
    const char* name;
    // Whether a valid HELLO goes first, so that the bytes under test are the first violation and
    // not the missing handshake.
    bool handshake;
    std::string bytes;
  } cases[] = {
      {"command before HELLO", false, commandFrame(kDeviceCount, "")},
      {"HELLO of 23 bytes", false, commandFrame(kHello, std::string(23, '\0'))},
      {"second HELLO", true, commandFrame(kHello, std::string(24, '\0'))},
      {"command 17", true, commandFrame(17, "")},
      {"tensor data outside every buffer", true, commandFrame(kSetTensor, strayWrite)},
      {"recompute before any graph", true, commandFrame(kGraphRecompute, device)},
      {"device memory of a missing device", true, commandFrame(kGetDeviceMemory, std::string("\x05\0\0\0", 4))},
      {"tensor hash of 311 bytes", true, commandFrame(kSetTensorHash, std::string(311, '\0'))},
  };
  // One server takes all the cases, so each new connection also shows that the previous violation
  // did not end the process.
  auto server = start();
  for (const auto& c : cases) {
    auto fd = testsupport::dialLoopback(server.port);
    if (c.handshake) {
      ASSERT_TRUE(hello(fd.get())) << c.name;
    }
    ASSERT_TRUE(testsupport::sendAll(fd.get(), c.bytes)) << c.name;
    // Fails if any byte arrives before the end of stream, so this also checks that no reply was
    // sent.
    EXPECT_TRUE(testsupport::peerClosed(fd.get())) << c.name;
  }
  std::size_t violations = 0;
  for (auto& l : recorded()) violations += l.value("event", "") == "violation" ? 1 : 0;
  // Exactly one violation is recorded per case, so nothing is reported twice.
  EXPECT_EQ(violations, std::size(cases));
}

TEST_F(RpcServerTest, RefusesCommandLinesTheRealServerRefuses) {
  struct Case {
    std::vector<std::string> args;
    int code;  // the real server ends an unknown argument with its usage and status 0
  };
  for (const auto& c : {Case{{"--port", "0", "--flash"}, 0}, Case{{"--port", "0", "--device", "Vulkan3"}, 1},
                        Case{{"--port", "0", "--threads", "0"}, 1}}) {
    SCOPED_TRACE(c.args.back());
    // Bypasses the fixture's start, which would count the expected port of 0 as a failure.
    auto p = RpcServerProcess::start({}, c.args);
    // The process must have launched, so that the port of 0 comes from its own exit and there is a
    // status to check.
    ASSERT_TRUE(p.process);
    EXPECT_EQ(p.port, 0);
    EXPECT_EQ(p.process->wait().code, c.code);
  }
}

TEST_F(RpcServerTest, ExitsAfterTheScriptedNumberOfConnections) {
  auto server = start({"TESSARYN_FAKE_RPC_EXIT_AFTER=1"});
  {
    // The inner scope closes this connection before the wait below, so the one allowed connection
    // is over by then.
    auto fd = testsupport::dialLoopback(server.port);
    ASSERT_TRUE(hello(fd.get()));
  }
  EXPECT_EQ(server.process->wait().code, 3);
}

}  // namespace
