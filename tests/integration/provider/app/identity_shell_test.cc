#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "net/http_server.h"
#include "platform/process.h"
#include "provider/app/app.h"
#include "provider/app/control_api.h"
#include "provider/coordinator/identity.h"
#include "support/http_client.h"
#include "support/key_home.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

constexpr const char* kPayout = "0xabcdef0123456789abcdef0123456789abcdef01";
constexpr const char* kCannotUnlock =
    "Cannot unlock this provider identity. Use the same Windows account that registered it.";

// The start route reads the saved identity when the request leaves the payout empty.
class StartRoute : public testing::Test {
 protected:
  net::HttpResponse start(const std::string& body) {
    net::HttpRequest req;
    req.method = "POST";
    req.target = req.path = "/api/start";
    req.headers = {{"Host", a.host()}, {"Authorization", "Bearer " + a.session()}};
    req.body = body;
    net::HttpResponse res;
    handler(a, req, res);
    return res;
  }

  testsupport::KeyHome home;
  testsupport::TempDir dir;
  App a{dir.path(), std::string(64, 's'), "127.0.0.1:1"};
};

TEST_F(StartRoute, EmptyPayoutTakesTheSavedIdentity) {
  auto none = start("{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "{\"error\":\"Enter your public TESY payout address.\"}\n");

  ASSERT_TRUE(ensureIdentity(dir.path(), kPayout));
  auto saved = start(R"({"payout":""})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"ok":true})");
}

TEST_F(StartRoute, StartCreatesTheIdentityOnceAndThenHoldsItsAddress) {
  auto finish = [&](const std::string& body) {
    EXPECT_EQ(start(body).status, 200) << body;
    auto done = a.done();
    EXPECT_TRUE(done && done->waitFor(std::chrono::seconds(10)));
    return a.withState([](const State& s) { return s; });
  };
  for (const char* mode : {"shared", "individual", "collective"}) {
    std::string mixedCase = "0xABCDEF0123456789abcdef0123456789ABCDEF01";
    finish(std::string(R"({"mode":")") + mode + R"(","payout":")" + mixedCase + "\"}");
    auto saved = loadIdentity(dir.path());
    ASSERT_TRUE(saved && *saved) << mode;
    EXPECT_EQ((*saved)->payout, kPayout);
    EXPECT_EQ(a.withState([](const State& s) { return s.Payout; }), kPayout);
  }
  auto token = (*loadIdentity(dir.path()))->token;
  State refused = finish(R"({"payout":"0x1111111111111111111111111111111111111111"})");
  EXPECT_EQ(refused.Phase, "Error");
  EXPECT_EQ(refused.Detail, "This PC is registered to the saved payout address. Restore that address to continue.");
  EXPECT_EQ((*loadIdentity(dir.path()))->token, token);
}

TEST_F(StartRoute, UnreadableIdentityIsTheReply) {
  std::ofstream(dir.path() / kIdentityFile) << "";
  auto res = start("{}");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, std::string("{\"error\":\"") + kCannotUnlock + "\"}\n");
  EXPECT_EQ(a.withState([](const State& s) { return s.Busy; }), false);
}

// The built program shows the saved identity's address in the panel after a restart, and an identity it
// cannot unlock as the phase "Error" while it keeps serving.
class ProviderStartup : public testing::Test {
 protected:
  std::filesystem::path dataDir() const { return cache.path() / "Tessaryn" / "Provider-v0.2"; }

  // Starts the provider, reads its status record once and ends it.
  nlohmann::json statusAtStart() {
    platform::ProcessSpec spec;
    spec.program = testsupport::binDir() / "tessaryn-provider";
    spec.environment = std::vector<std::string>{
        "XDG_CACHE_HOME=" + cache.path().string(), "XDG_CONFIG_HOME=" + home.path().string(),
        "HOME=" + cache.path().string(), "TESSARYN_NO_BROWSER=1", "PATH=/usr/bin:/bin"};
    spec.out = platform::Stdio::pipe;
    auto proc = platform::startProcess(spec);
    if (!proc) {
      ADD_FAILURE() << proc.error().message();
      return nullptr;
    }
    auto out = (*proc)->takeStdout();
    std::string banner;
    const std::string marker = "Private local control panel: ";
    auto complete = [&] {
      auto at = banner.find(marker);
      return at != std::string::npos && banner.find('\n', at) != std::string::npos;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!complete() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out.get(), POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[512];
      ssize_t n = read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      banner.append(buf, static_cast<std::size_t>(n));
    }
    auto at = banner.find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no control panel URL in: " << banner;
      return nullptr;
    }
    std::string url = banner.substr(at + marker.size());
    url = url.substr(0, url.find('\n'));
    auto hash = url.find("/#");
    std::string origin = url.substr(0, hash);
    std::string session = url.substr(hash + 2);
    auto reply = testsupport::httpRequest("GET", origin + "/api/status", {"Authorization: Bearer " + session});
    (*proc)->kill();
    (*proc)->wait();
    if (reply.status != 200) {
      ADD_FAILURE() << "status route: " << reply.status << " " << reply.error;
      return nullptr;
    }
    return nlohmann::json::parse(reply.body);
  }

  testsupport::TempDir cache;
  testsupport::KeyHome home;
};

TEST_F(ProviderStartup, RestartShowsTheSavedAddress) {
  auto first = statusAtStart();
  EXPECT_EQ(first["payout"], "");
  EXPECT_EQ(first["phase"], "Stopped");

  ASSERT_TRUE(ensureIdentity(dataDir(), "0xABCDEF0123456789abcdef0123456789ABCDEF01"));
  auto restarted = statusAtStart();
  EXPECT_EQ(restarted["payout"], kPayout);
  EXPECT_EQ(restarted["phase"], "Stopped");
}

TEST_F(ProviderStartup, IdentityOfAnotherAccountShowsAnError) {
  {
    testsupport::KeyHome otherAccount;
    std::filesystem::create_directories(dataDir());
    ASSERT_TRUE(ensureIdentity(dataDir(), kPayout));
  }
  auto status = statusAtStart();
  EXPECT_EQ(status["phase"], "Error");
  EXPECT_EQ(status["detail"], kCannotUnlock);
  EXPECT_EQ(status["payout"], "");
}

}  // namespace
}  // namespace provider
