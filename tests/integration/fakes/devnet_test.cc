// The local devnet's generated data and the demo coordinator, driven as the provider would drive them.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "bridge.h"
#include "fakes/coordinator/demo.h"
#include "fakes/coordinator/fake_coordinator.h"
#include "fakes/rpc_server/rpc_wire.h"
#include "core/sha256.h"
#include "rpc_process.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/socket_io.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Json = nlohmann::ordered_json;

// The credential for both HTTP posts and WebSocket handshakes, and the key by which the
// coordinator is asked for the worker's id.
const std::string kDevnetToken(64, 'd');
const std::string kDevnetPayout = "0x00000000000000000000000000000000000000c3";

std::filesystem::path devnetDir() { return testsupport::binDir().parent_path() / "devnet"; }

// A missing or malformed file makes the parse throw, which gtest reports as a failure of the
// running test.
json readJson(const std::filesystem::path& p) {
  std::ifstream in(p);
  return json::parse(in);
}

class DevnetDemo : public ::testing::Test {
 protected:
  // Demo comes last because it is built from the running coordinator and the loaded data. The
  // policy's millisecond intervals are short against the polling limits in the tests below.
  void SetUp() override {
    auto data = fakes::loadDevnetData(devnetDir() / "devnet.json");
    ASSERT_TRUE(data) << data.error().message();
    data_ = *data;
    auto c = fakes::FakeCoordinator::start();
    ASSERT_TRUE(c) << c.error().message();
    coord_ = std::move(*c);
    demo_ = std::make_unique<fakes::Demo>(*coord_, data_, fakes::DemoPolicy{100ms, 50ms, 50ms, 50ms, 5ms});
  }
  // Runs even when an assertion in SetUp failed, so the coordinator may not exist yet.
  void TearDown() override {
    if (coord_) coord_->stop();
  }

  // The same path on this test's coordinator (the release data names the devnet's fixed port).
  std::string local(const std::string& url) {
    auto path = url.substr(url.find('/', std::string("http://").size()));
    return coord_->origin() + path;
  }
  testsupport::HttpReply post(const std::string& route, const json& body) {
    return testsupport::httpRequest("POST", coord_->origin() + "/api/ai/worker/" + route,
                                    {"Content-Type: application/json", "Authorization: Bearer " + kDevnetToken}, body.dump());
  }
  json registration(const std::string& execution, const std::string& model) {
    return {{"execution", execution}, {"gpu", "Vulkan0: Simulated GPU (16384 MiB, 15000 MiB free)"}, {"model", model},
            {"modelSha256", std::string(64, 'a')}, {"payout", kDevnetPayout}};
  }

  fakes::DevnetData data_;
  std::unique_ptr<fakes::FakeCoordinator> coord_;
  // Declared after coord_ so that it is destroyed first, while the coordinator object it was given
  // still exists.
  std::unique_ptr<fakes::Demo> demo_;
};

TEST_F(DevnetDemo, ServesEveryPinnedFileWithItsPinnedSizeAndDigest) {
  json manifest = readJson(devnetDir() / "release" / "manifest.json");
  json resident = readJson(devnetDir() / "release" / "resident-manifest.json");
  // Gathers pins from two manifests into one list, relying on each having the same url, size and
  // sha256 fields.
  std::vector<json> pins = {manifest["platformRuntimes"]["linux-x64"], manifest["model"], resident["runtime"]};
  for (const auto& stage : resident["stages"]) pins.push_back(stage["artifact"]);
  for (const auto& pin : pins) {
    auto reply = testsupport::httpRequest("GET", local(pin["url"]));
    // A failed download ends the test here, whereas size and digest are both checked so that one
    // run reports every mismatch.
    ASSERT_EQ(reply.status, 200) << pin["url"];
    EXPECT_EQ(reply.body.size(), pin["size"].get<std::size_t>()) << pin["url"];
    EXPECT_EQ(core::sha256Hex(reply.body), pin["sha256"].get<std::string>()) << pin["url"];
  }
  // Ties the manifests to the data loaded in SetUp, whose hashes the stage test sends back to the
  // coordinator.
  EXPECT_EQ(resident["modelSHA256"], data_.sharedModelSha256);
  EXPECT_EQ(resident["stages"][1]["artifact"]["sha256"], data_.stageSha256[1]);

  json catalog = readJson(devnetDir() / "release" / "catalog.json");
  auto model = testsupport::httpRequest("GET", local(manifest["model"]["url"])).body;
  ASSERT_EQ(catalog["models"][0]["sha256"], manifest["model"]["sha256"]);
  // Equal counts are required before the loop, which indexes catalog entries and tensors in
  // parallel.
  ASSERT_EQ(catalog["models"][0]["entries"].size(), data_.tensors.size());
  for (std::size_t i = 0; i < data_.tensors.size(); ++i) {
    const auto& entry = catalog["models"][0]["entries"][i];
    // Offsets count from the start of the model file, so the downloaded body can be cut directly:
    // offset 100 and size 20 give bytes 100 to 119.
    std::string slice = model.substr(data_.tensors[i].offset, data_.tensors[i].size);
    EXPECT_EQ(entry["sha256"], core::sha256Hex(slice)) << entry["name"];
    // The catalog holds this hash as hexadecimal text, so it is compared as a number and neither
    // letter case nor leading zeros matter.
    EXPECT_EQ(std::stoull(entry["fnv64"].get<std::string>(), nullptr, 16), fakes::rpc::fnv64(slice)) << entry["name"];
  }
}

TEST_F(DevnetDemo, AssignsStageZeroAndDrivesItWithForwardSessions) {
  ASSERT_EQ(post("register", registration("shared", "tessaryn-shared-qwen3-32b")).status, 200);
  json report = {{"protocol", "resident-blocks-v1"}, {"runtime", "b10107"}, {"backend", "Vulkan"}, {"device", "Vulkan0"}, {"totalMiB", 16384}, {"freeMiB", 15000}};
  json reply = json::object();
  // Assignment is not immediate, so the report is repeated up to 100 times, with 50 ms between
  // tries (about five seconds plus request time). The empty initial object makes the first state
  // check read "" and enter the loop.
  for (int i = 0; i < 100 && reply.value("state", "") != "assigned"; ++i, std::this_thread::sleep_for(50ms)) {
    reply = json::parse(post("shared", report).body);
  }
  ASSERT_EQ(reply["state"], "assigned");
  EXPECT_EQ(reply["assignment"]["stage"], 0);
  EXPECT_EQ(reply["assignment"]["modelSHA256"], data_.sharedModelSha256);

  // The path contains the worker id, which is available because the registration above has already
  // succeeded.
  auto link = fakes::dialWebSocket("127.0.0.1", coord_->port(), "/api/ai/shared/worker/" + *coord_->workerId(kDevnetToken),
                                   {{"Authorization", "Bearer " + kDevnetToken}});
  ASSERT_TRUE(link);
  // The width of 8 must agree with the rows sent in the forward answers below.
  Json info = {{"id", nullptr}, {"ok", true}, {"runtime", "b10107-swarm1"}, {"modelSHA256", data_.sharedModelSha256}, {"width", 8},
               {"layers", 48}, {"start", 0}, {"end", 48}, {"final", false}, {"vocab", 1000}, {"slots", 2}, {"context", 512},
               {"fullGpuOffload", true}, {"executionDevice", "gpu"}};
  (*link)->send(*fakes::encodeStageFrame({{"id", "hello"}, {"op", "hello"}, {"stage", 0}, {"modelHash", data_.stageSha256[0]},
                                          {"boot", std::string(32, '0')}, {"info", info}, {"probePassed", true}}, ""));
  ASSERT_EQ(fakes::decodeStageFrame((*link)->receive(5s)->data)->header["op"], "welcome");

  // Plays a first stage until the coordinator has closed one session.
  std::vector<std::string> ops;
  while (ops.empty() || ops.back() != "close") {
    // The time limit turns a coordinator that goes quiet into a failure instead of a hang.
    auto message = (*link)->receive(10s);
    ASSERT_TRUE(message);
    auto request = fakes::decodeStageFrame(message->data);
    ASSERT_TRUE(request);
    Json& h = request->header;
    ops.push_back(h["op"]);
    // The answer repeats the request's id. Operations other than forward need just this and an
    // empty payload.
    Json answer = {{"id", h["id"]}, {"ok", true}};
    std::string payload;
    if (h["op"] == "forward") {
      // The new position is the old one plus the tokens consumed, with one row of 8 floats per
      // token. Three tokens at position 5 answer position 8, count 3 and 24 floats.
      int64_t n = static_cast<int64_t>(h["tokens"].size());
      answer.update({{"position", h["position"].get<int64_t>() + n}, {"kind", "hidden"}, {"width", 8}, {"count", n}});
      payload = fakes::floatRows(std::vector<float>(static_cast<std::size_t>(8 * n), 0.5f));
    }
    (*link)->send(*fakes::encodeStageFrame(answer, payload));
  }
  EXPECT_EQ(ops.front(), "open");
  // Two forwards are the least that shows a session continuing after its first step.
  EXPECT_GE(std::count(ops.begin(), ops.end(), "forward"), 2);
  EXPECT_TRUE(coord_->violations().empty());
}

TEST_F(DevnetDemo, LoadsTheCatalogTensorsThroughTheTunnelHashFirst) {
  // Adds the provider directly, since this test posts no registration.
  coord_->addProvider(kDevnetToken, kDevnetPayout, "collective");
  testsupport::TempDir dir;
  auto record = dir.path() / "rpc.jsonl";
  auto server = fakestest::RpcServerProcess::start({"TESSARYN_FAKE_RPC_CACHE=1", "TESSARYN_FAKE_RPC_RECORD=" + record.string()});
  ASSERT_NE(server.port, 0);
  // Rereads the whole record on each call, so a half-written line skipped now is picked up by a
  // later call.
  auto commands = [&](const std::string& name) {
    std::vector<json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line, nullptr, false);  // the server may be writing the last line right now
      if (!j.is_discarded() && j.value("command", "") == name) out.push_back(j);
    }
    return out;
  };
  // Waits for at least n records, because the count can pass n between two polls.
  auto waitFor = [&](const std::string& name, std::size_t n) {
    return testsupport::eventually([&] { return commands(name).size() >= n; }, 10s, 50ms);
  };

  // Both connections use one server process, so its cache outlives the first link. The bridge and
  // link are destroyed at the end of each pass, before the next dial.
  for (int connection = 0; connection < 2; ++connection) {
    auto link = fakes::dialWebSocket("127.0.0.1", coord_->port(), "/api/ai/worker/tunnel", {{"Authorization", "Bearer " + kDevnetToken}});
    ASSERT_TRUE(link);
    fakestest::Bridge bridge(*link, testsupport::dialLoopback(server.port));
    // One GRAPH_COMPUTE per connection, after its load; the recomputes that follow repeat while the
    // link stays, so a slow run may record two of them before the bridge closes.
    ASSERT_TRUE(waitFor("GRAPH_COMPUTE", static_cast<std::size_t>(connection + 1)));
  }
  auto sets = commands("SET_TENSOR");
  // With 3 tensors, the first load records 3 hash queries and 3 uploads, and the second adds 3
  // queries and no upload: 3 SET_TENSOR and 6 SET_TENSOR_HASH in total.
  ASSERT_EQ(sets.size(), data_.tensors.size()) << "the second load came from the server's cache";
  for (std::size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(sets[i]["tensor"], data_.tensors[i].name);
  EXPECT_EQ(commands("SET_TENSOR_HASH").size(), 2 * data_.tensors.size());
  EXPECT_TRUE(coord_->violations().empty());
}

TEST_F(DevnetDemo, OffersJobsAndAVerifiedBalanceWithOneWithdrawal) {
  ASSERT_EQ(post("register", registration("individual", "tessaryn-demo-qwen")).status, 200);
  json job;
  // A claim may return a null job until one is offered, so it is repeated for roughly five
  // seconds.
  for (int i = 0; i < 100 && job.is_null(); ++i, std::this_thread::sleep_for(50ms)) job = json::parse(post("claim", json::object()).body)["job"];
  ASSERT_FALSE(job.is_null());
  EXPECT_EQ(job["model"], "tessaryn-demo-qwen");
  EXPECT_EQ(job["lease"].get<std::string>().size(), 64u);
  // The id and lease from the claim go back unchanged to identify the job being finished.
  EXPECT_EQ(post("finish", {{"id", job["id"]}, {"lease", job["lease"]}, {"answer", "Hi"}, {"completionTokens", 2}, {"inferenceMs", 40}}).status, 200);

  json balance = json::parse(post("rewards", json::object()).body);
  EXPECT_EQ(balance["status"], "verified");
  EXPECT_EQ(balance["payout"], kDevnetPayout);
  ASSERT_EQ(balance["actions"].size(), 1u);
  // The single withdrawal must cover the whole withdrawable amount.
  EXPECT_EQ(balance["actions"][0]["availableWei"], balance["withdrawableWei"]);
  EXPECT_TRUE(coord_->violations().empty());
}

}  // namespace
