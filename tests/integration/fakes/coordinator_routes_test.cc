// The fake coordinator's HTTP side, driven over real connections.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/coordinator/fake_coordinator.h"
#include "fakes/coordinator/files.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using testsupport::httpRequest;

const std::string kRouteToken(64, 'a');
const std::string kRoutePayout = "0x00000000000000000000000000000000000000a1";
// Stands for the model's hash in registrations and assignments, and names the weights file in the
// download test.
const std::string kDigest(64, 'b');

// Each test gets its own coordinator with no provider registered; a test adds one through the
// register route or with addProvider.
class CoordinatorRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = fakes::FakeCoordinator::start();
    ASSERT_TRUE(c) << c.error().message();
    coord_ = std::move(*c);
  }

  // An empty token leaves the Authorization header out altogether, which is how the case without a
  // token is made. The content type can be changed to provoke a refusal.
  testsupport::HttpReply post(const std::string& route, const std::string& body, const std::string& token = kRouteToken,
                              const std::string& type = "application/json") {
    std::vector<std::string> headers = {"Content-Type: " + type};
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return httpRequest("POST", coord_->origin() + "/api/ai/worker/" + route, headers, body);
  }
  // Serialises the body for well-formed requests; the string overload sends its text untouched, so
  // broken JSON can be posted too.
  testsupport::HttpReply post(const std::string& route, const json& body) { return post(route, body.dump()); }

  json registration(const std::string& execution = "individual", const std::string& model = "tessaryn-demo-qwen") {
    return {{"execution", execution}, {"gpu", "Vulkan0: GPU (8192 MiB, 8000 MiB free)"}, {"model", model}, {"modelSha256", kDigest}, {"payout", kRoutePayout}};
  }
  // Holds no member about a model, so a test can add one by itself to make an incomplete set.
  json capabilities() {
    return {{"backend", "Vulkan"}, {"device", "Vulkan0"}, {"freeMiB", 8000}, {"inferencePassed", true},
            {"protocol", 1}, {"runtime", "b10107"}, {"totalMiB", 8192}};
  }

  std::unique_ptr<fakes::FakeCoordinator> coord_;
};

// Follows one registration through both views: the reply the provider gets and the request the
// coordinator recorded.
TEST_F(CoordinatorRoutes, RegistersAndEchoesTheRegistration) {
  auto status = httpRequest("GET", coord_->origin() + "/api/ai/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(json::parse(status.body)["network"], "testnet");
  EXPECT_EQ(json::parse(status.body)["chainId"], 10777);

  auto reply = post("register", registration());
  ASSERT_EQ(reply.status, 200) << reply.body;
  json r = json::parse(reply.body);
  // rfind with position 0 looks at the start alone, so a result of 0 means the id begins with the
  // prefix.
  EXPECT_EQ(r["workerId"].get<std::string>().rfind("community-", 0), 0u);
  EXPECT_EQ(r["workerId"], coord_->workerId(kRouteToken));
  EXPECT_EQ(r["model"], "tessaryn-demo-qwen");
  EXPECT_EQ(r["execution"], "individual");
  EXPECT_EQ(r["payout"], kRoutePayout);
  auto requests = coord_->requests("/api/ai/worker/register");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].bearer(), kRouteToken);
  EXPECT_EQ(requests[0].json()["gpu"], registration()["gpu"]);
  EXPECT_TRUE(coord_->violations().empty());
}

TEST_F(CoordinatorRoutes, RefusesWhatTheRealCoordinatorRefuses) {
  // The token is registered first so that the cases using it get past authentication and are
  // refused for their own defect.
  coord_->addProvider(kRouteToken, kRoutePayout, "individual");
  json extra = registration();
  extra["device"] = "Vulkan0";
  json noPayout = registration();
  noPayout.erase("payout");
  json partialModel = capabilities();
  partialModel["model"] = "tessaryn-demo-qwen";
  // violation tells whether the coordinator should also record the request as a breach of the
  // protocol. A missing or unknown token is merely refused, while a badly formed token, body,
  // content type or route is recorded as well.
  struct Case {
    const char* name;
    std::string route, body, token, type;
    int status;
    bool violation;
  } cases[] = {
      {"no token", "heartbeat", "{}", "", "application/json", 401, false},
      {"unregistered token", "heartbeat", "{}", std::string(64, 'c'), "application/json", 401, false},
      {"uppercase token", "heartbeat", "{}", std::string(64, 'A'), "application/json", 401, true},
      {"form body", "heartbeat", "{}", kRouteToken, "text/plain", 415, true},
      {"not JSON", "claim", "{", kRouteToken, "application/json", 400, true},
      {"claim with members", "claim", R"({"x":1})", kRouteToken, "application/json", 400, true},
      {"registration with an extra member", "register", extra.dump(), kRouteToken, "application/json", 400, true},
      {"registration without payout", "register", noPayout.dump(), kRouteToken, "application/json", 400, true},
      {"capabilities with half the model members", "capabilities", partialModel.dump(), kRouteToken, "application/json", 400, true},
      {"capacity report of another protocol", "shared",
       json{{"protocol", "resident-blocks-v2"}, {"runtime", "b10107"}, {"backend", "Vulkan"}, {"device", "Vulkan0"}, {"totalMiB", 8192}, {"freeMiB", 1}}.dump(),
       kRouteToken, "application/json", 400, true},
      {"unknown route", "jobs", "{}", kRouteToken, "application/json", 404, true},
  };
  for (const auto& c : cases) {
    // The cases share one coordinator and its list of violations grows, so each case is judged by
    // the difference it makes.
    std::size_t before = coord_->violations().size();
    auto reply = post(c.route, c.body, c.token, c.type);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    // A refusal must carry a JSON body; text that does not parse throws here and fails the test.
    EXPECT_TRUE(json::parse(reply.body).contains("error")) << c.name;
    EXPECT_EQ(coord_->violations().size(), before + (c.violation ? 1 : 0)) << c.name;
  }
}

// Takes a job through claim, partial answer and finish, then takes a second one away while it is
// leased. Conflicts over a lease answer 409 and are not recorded as violations, as the last check
// shows.
TEST_F(CoordinatorRoutes, LeasesJobsToTheModelsTheyAskForUntilWithdrawn) {
  ASSERT_EQ(post("register", registration()).status, 200);
  coord_->offerJob({{"model", "tessaryn-local-qwen3-8b"}, {"messages", json::array()}, {"maxTokens", 8}});
  EXPECT_TRUE(json::parse(post("claim", json::object()).body)["job"].is_null()) << "a job for another model is not handed out";

  json job = fakes::FakeCoordinator::makeJob("tessaryn-demo-qwen", "Say hello.");
  // The job for the other model was offered first, so this claim also shows that it does not hold
  // up a job that matches.
  coord_->offerJob(job);
  json claimed = json::parse(post("claim", json::object()).body);
  ASSERT_EQ(claimed["job"], job);
  EXPECT_EQ(claimed["stats"]["network"], "testnet");
  EXPECT_EQ(post("partial", json{{"id", job["id"]}, {"lease", job["lease"]}, {"answer", "Hel"}}).status, 200);
  // Same job id with a different lease: the lease decides, so this is a conflict although the job
  // is still running.
  EXPECT_EQ(post("partial", json{{"id", job["id"]}, {"lease", std::string(64, 'f')}, {"answer", "Hel"}}).status, 409);
  ASSERT_EQ(post("finish", json{{"id", job["id"]}, {"lease", job["lease"]}, {"answer", "Hello"}, {"completionTokens", 64}, {"inferenceMs", 800}}).status, 200);
  EXPECT_EQ(post("finish", json{{"id", job["id"]}, {"lease", job["lease"]}, {"answer", "Hello"}, {"inferenceMs", 800}}).status, 409)
      << "a result is accepted once";
  json stats = json::parse(post("heartbeat", json::object()).body)["stats"];
  EXPECT_EQ(stats["completed"], 1);
  EXPECT_EQ(stats["completionTokens"], 64);
  // 64 tokens in 800 ms is 64 / 0.8 = 80 tokens per second. The refused second finish must not
  // count, so completed stays at 1.
  EXPECT_EQ(stats["averageTokensPerSecond"], 80.0);

  json second = fakes::FakeCoordinator::makeJob("tessaryn-demo-qwen", "Again.");
  coord_->offerJob(second);
  ASSERT_EQ(json::parse(post("claim", json::object()).body)["job"]["id"], second["id"]);
  // From here the lease is still the one handed out, but both a partial answer and an error report
  // for it must be refused.
  coord_->withdrawJob(second["id"]);
  EXPECT_EQ(post("partial", json{{"id", second["id"]}, {"lease", second["lease"]}, {"answer", "A"}}).status, 409);
  EXPECT_EQ(post("finish", json{{"id", second["id"]}, {"lease", second["lease"]}, {"error", "inference_failed"}}).status, 409);
  EXPECT_TRUE(coord_->violations().empty());
}

TEST_F(CoordinatorRoutes, AssignsTheConfiguredStageOnceItsDelayPassed) {
  ASSERT_EQ(post("register", registration("shared", "tessaryn-shared-qwen3-32b")).status, 200);
  json report = {{"protocol", "resident-blocks-v1"}, {"runtime", "b10107"}, {"backend", "Vulkan"}, {"device", "Vulkan0"}, {"totalMiB", 16384}, {"freeMiB", 15000}};
  // No stage has been configured yet, so the report is accepted but the provider is told to wait.
  EXPECT_EQ(json::parse(post("shared", report).body)["state"], "waiting");
  coord_->configure([&](fakes::CoordinatorSettings& s) {
    s.assignStage = 1;
    s.assignAfter = std::chrono::milliseconds(200);
    s.sharedModelSha256 = kDigest;
  });
  // Sleeping 250 ms outlasts the 200 ms delay even if it is counted from the configure call just
  // above.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  json assigned = json::parse(post("shared", report).body);
  ASSERT_EQ(assigned["state"], "assigned");
  // Compares the whole object, so an extra or missing member fails too. The order of members does
  // not matter here, because this json type sorts its keys.
  EXPECT_EQ(assigned["assignment"],
            (json{{"protocol", "resident-blocks-v1"}, {"model", "tessaryn-shared-qwen3-32b"}, {"modelSHA256", kDigest}, {"stage", 1},
                  {"coordinator", coord_->wsOrigin() + "/api/ai/shared"}, {"context", 512}, {"slots", 2}, {"threads", 2}, {"gpuLayers", 999}}));
  json balance = json::parse(post("rewards", json::object()).body);
  EXPECT_EQ(balance["status"], "verified");
  EXPECT_EQ(balance["payout"], kRoutePayout);
  EXPECT_EQ(balance["chainId"], 10777);
}

// Covers replies a test can put in place of the coordinator's own: once queues a single reply,
// while on installs a handler that builds the reply from the request.
TEST_F(CoordinatorRoutes, ServesScriptedRepliesAndFaults) {
  coord_->addProvider(kRouteToken, kRoutePayout);
  coord_->once("/api/ai/worker/heartbeat", fakes::Reply::error(503, "maintenance"));
  auto failed = post("heartbeat", json::object());
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(json::parse(failed.body)["error"], "maintenance");
  EXPECT_EQ(post("heartbeat", json::object()).status, 200) << "a queued reply is served once";

  coord_->on("/api/ai/status", [](const fakes::Received&) { return fakes::Reply::json(200, {{"network", "testnet"}, {"chainId", 1}}); });
  EXPECT_EQ(json::parse(httpRequest("GET", coord_->origin() + "/api/ai/status").body)["chainId"], 1);

  fakes::Reply truncated = fakes::Reply::text(200, "{\"job\":null}");
  // The body is 12 bytes but 100 are declared, so the client is still waiting for 88 when the
  // connection ends and has to report an error.
  truncated.contentLength = 100;
  coord_->once("/api/ai/worker/claim", truncated);
  EXPECT_FALSE(post("claim", json::object()).error.empty()) << "the body ended before its declared length";

  fakes::Reply hangUp;
  // The connection ends without a reply, which the client must report as an error and not as an
  // empty answer.
  hangUp.hangUp = true;
  coord_->once("/api/ai/worker/claim", hangUp);
  EXPECT_FALSE(post("claim", json::object()).error.empty());

  fakes::Reply chunked = fakes::Reply::json(200, {{"job", nullptr}});
  // The client joins the chunks again, so the body compares equal to the plain JSON and the header
  // is what shows that chunking was used.
  chunked.chunked = true;
  chunked.delay = std::chrono::milliseconds(50);
  chunked.header("Content-Encoding", "identity");
  coord_->once("/api/ai/worker/claim", chunked);
  auto reply = post("claim", json::object());
  EXPECT_EQ(reply.body, R"({"job":null})");
  EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
  EXPECT_EQ(reply.header("content-encoding"), "identity");
}

TEST_F(CoordinatorRoutes, DownloadsHonourRangesThroughChainsOfRedirects) {
  testsupport::TempDir dir;
  std::string content;
  // The pattern repeats only after 256 bytes, since 7 is odd. Data taken from a wrong offset
  // therefore differs unless the error is a multiple of 256; the offset 1000 used below leaves a
  // remainder of 232.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 7));
  auto file = dir.path() / "stage.gguf";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is served.
  std::ofstream(file, std::ios::binary) << content;
  coord_->mount("/ai/shared/weights/", fakes::serveFiles({{"/ai/shared/weights/" + kDigest + ".gguf", file}}));
  std::string url = coord_->origin() + "/ai/shared/weights/" + kDigest + ".gguf";

  auto whole = httpRequest("GET", url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  auto tail = httpRequest("GET", url, {"Range: bytes=1000-"});
  EXPECT_EQ(tail.status, 206);
  // The last position is inclusive: bytes 1000 to 299999 are 299000 of the 300000.
  EXPECT_EQ(tail.header("content-range"), "bytes 1000-299999/300000");
  EXPECT_EQ(tail.body, content.substr(1000));
  // The last valid offset is 299999, so 300000 is the first one out of range. The 416 reply still
  // gives the total size.
  auto beyond = httpRequest("GET", url, {"Range: bytes=300000-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */300000");

  // The path is captured by value because the coordinator keeps the handler and outlives this
  // function's locals.
  coord_->on("/cut", [file](const fakes::Received& r) {
    auto reply = fakes::fileReply(r, file);
    reply.cutAfter = 70000;
    return reply;
  });
  auto cut = httpRequest("GET", coord_->origin() + "/cut");
  // A cut transfer must give both an error and the bytes that did arrive, since a client needs
  // those to resume.
  EXPECT_FALSE(cut.error.empty());
  EXPECT_EQ(cut.body, content.substr(0, 70000));

  std::string next = coord_->redirectChain(3, url);
  int hops = 0;
  // httpRequest hands back a 302 as it is, so the loop follows the chain by hand. With three
  // redirects, hops reaches 3 and the fourth request returns the file.
  for (;;) {
    auto r = httpRequest("GET", next);
    if (r.status != 302) {
      EXPECT_EQ(r.body, content);
      break;
    }
    next = r.header("location");
    // Stops a chain that loops back on itself from running for ever.
    ASSERT_LT(++hops, 10);
  }
  EXPECT_EQ(hops, 3);
}

// Write callback for libcurl. The size of the data is size * n bytes, and returning any other
// number would make libcurl abort the transfer.
size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(CoordinatorHttps, ServesTheSameRoutesOverTlsWithItsOwnCertificate) {
  fakes::FakeCoordinator::Options options;
  options.https = true;
  auto coord = fakes::FakeCoordinator::start(options);
  ASSERT_TRUE(coord) << coord.error().message();
  auto origin = (*coord)->httpsOrigin();
  ASSERT_TRUE(origin);
  std::string chain = (*coord)->redirectChain(2, *origin + "/api/ai/status", true);
  // The chain itself has to begin at the HTTPS origin, so the redirects are served over TLS as
  // well as the final route.
  EXPECT_EQ(chain.rfind(*origin, 0), 0u);

  std::string pem = (*coord)->certificatePem();
  CURL* curl = curl_easy_init();
  std::string body;
  // CURL_BLOB_COPY makes libcurl keep its own copy of the certificate. Giving it as the CA leaves
  // verification switched on for a certificate that no public authority signed.
  curl_blob ca{pem.data(), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, chain.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  // Here libcurl follows the redirects itself, and the count read afterwards shows how many it
  // took.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long redirects = 0;
  // Must be read before the cleanup, which frees the handle; the result has to be a long, as
  // libcurl writes one through the pointer.
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_cleanup(curl);
  // Checked after the cleanup, because a failing ASSERT returns at once and would leave the handle
  // behind.
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(redirects, 2);
  EXPECT_EQ(json::parse(body)["network"], "testnet");
  auto requests = (*coord)->requests("/api/ai/status");
  // The two redirect hops are not recorded under the status path, so one request is expected
  // there, and it must have come over TLS.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tls);
}

}  // namespace
