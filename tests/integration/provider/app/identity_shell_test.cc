/*
 * Checks how the identity saved on disk reaches the control panel, at two levels. StartRoute hands
 * requests straight to the route handler, without a socket, and follows how a start reads, creates
 * and then keeps the identity. ProviderStartup runs the built program on a temporary folder, takes
 * the panel's address and session from its output and fetches one status record. In both, the
 * tests prepare the folder with the same identity functions, or with a damaged file, before
 * asking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "net/http_server.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "provider/app/app.h"
#include "provider/app/control_api.h"
#include "provider/coordinator/identity.h"
#include "support/http_client.h"
#include "support/key_home.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

// The lower-case form of the mixed-case addresses used below; comparing with it shows that the
// address is stored in lower case.
constexpr const char* kSavedPayout = "0xabcdef0123456789abcdef0123456789abcdef01";
// The account as people know it on each system.
#ifdef _WIN32
constexpr const char* kCannotUnlock =
    "Cannot unlock this provider identity. Use the same Windows account that registered it.";
#else
constexpr const char* kCannotUnlock =
    "Cannot unlock this provider identity. Use the same user account that registered it.";
#endif

// The start route reads the saved identity when the request leaves the payout empty.
class StartRoute : public testing::Test {
 protected:
  // No server parses this request, so target and path are both filled in by hand, and the host and
  // session come from the App itself to get past the handler's own checks.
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
  // Declared after dir because it takes its path, which also means it is destroyed before the
  // folder is.
  App a{dir.path(), std::string(64, 's'), "127.0.0.1:1"};
};

TEST_F(StartRoute, EmptyPayoutTakesTheSavedIdentity) {
  auto none = start("{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "{\"error\":\"Enter your public TESY payout address.\"}\n");

  // The App already exists when the identity is written, so the next start succeeds only if the
  // identity is read at the time of the request.
  ASSERT_TRUE(ensureIdentity(dir.path(), kSavedPayout));
  auto saved = start(R"({"payout":""})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"ok":true})");
}

TEST_F(StartRoute, StartCreatesTheIdentityOnceAndThenHoldsItsAddress) {
  // Waits for the operation to end, so the returned state is the outcome and the next start is not
  // refused as already running.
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
    // Two questions in one: the first test is whether loading worked, the second whether an
    // identity was there.
    ASSERT_TRUE(saved && *saved) << mode;
    EXPECT_EQ((*saved)->payout, kSavedPayout);
    EXPECT_EQ(a.withState([](const State& s) { return s.Payout; }), kSavedPayout);
  }
  auto token = (*loadIdentity(dir.path()))->token;
  // The request itself is accepted with 200; the other address is refused inside the operation, so
  // the refusal shows up in the state and not in the reply.
  State refused = finish(R"({"payout":"0x1111111111111111111111111111111111111111"})");
  EXPECT_EQ(refused.Phase, "Error");
  EXPECT_EQ(refused.Detail, "This PC is registered to the saved payout address. Restore that address to continue.");
  // An equal token proves that the refused start did not replace the identity.
  EXPECT_EQ((*loadIdentity(dir.path()))->token, token);
}

TEST_F(StartRoute, UnreadableIdentityIsTheReply) {
  // The file exists but is empty. It must count as an identity that cannot be unlocked, not as a
  // missing one, which would ask for a payout address instead.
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
  // Has to be the folder the program itself uses below its cache folder, or the identities written
  // by the tests would go unnoticed.
  std::filesystem::path dataDir() const { return cache.path() / "Tessaryn" / "Provider-v0.2"; }

  // Starts the provider, reads its status record once and ends it.
  nlohmann::json statusAtStart() {
    platform::ProcessSpec spec;
    spec.program = testsupport::binDir() / (std::string("tessaryn-provider") + platform::kExecutableSuffix);
#ifdef _WIN32
    // A Windows program needs the system's own variables (SystemRoot for its sockets); the cache is the
    // local application-data folder there.
    auto environment = platform::filterEnvironment(platform::processEnvironment(),
                                                   [](std::string_view name) { return name != "LOCALAPPDATA"; });
    environment.push_back("LOCALAPPDATA=" + cache.path().string());
    environment.push_back("TESSARYN_NO_BROWSER=1");
    spec.environment = environment;
#else
    // The environment is listed in full, so nothing of the tester's own settings reaches the
    // program, and its keys and data stay in the temporary folders.
    spec.environment = std::vector<std::string>{
        "XDG_CACHE_HOME=" + cache.path().string(), "XDG_CONFIG_HOME=" + home.path().string(),
        "HOME=" + cache.path().string(), "TESSARYN_NO_BROWSER=1", "PATH=/usr/bin:/bin"};
#endif
    spec.out = platform::Stdio::pipe;
    auto proc = platform::startProcess(spec);
    if (!proc) {
      ADD_FAILURE() << proc.error().message();
      // Becomes a JSON null. Indexing it gives null members, so the caller's comparisons fail
      // without throwing.
      return nullptr;
    }
    auto out = (*proc)->takeStdout();
    std::string banner;
    const std::string marker = "Private local control panel: ";
    // One deadline covers the whole banner: each read gets only the time still left, so many slow
    // lines cannot add up to more than 30 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (banner.find(marker) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto line = testsupport::readLine(out.get(), left);
      if (!line) break;
      // A Windows console program ends its lines with CR LF.
      if (line->ends_with('\r')) line->pop_back();
      banner += *line + "\n";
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
    // Checked only after the program has been ended, so a bad status does not leave it running.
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

  // The first run is over by now, so the second one can know the address only from disk.
  auto saved = ensureIdentity(dataDir(), "0xABCDEF0123456789abcdef0123456789ABCDEF01");
  ASSERT_TRUE(saved) << saved.error().message();
  auto restarted = statusAtStart();
  EXPECT_EQ(restarted["payout"], kSavedPayout);
  EXPECT_EQ(restarted["phase"], "Stopped");
}

TEST_F(ProviderStartup, IdentityOfAnotherAccountShowsAnError) {
  if (!testsupport::kKeyHomeIsAnAccount) GTEST_SKIP() << "a test cannot act as another account here";
  {
    testsupport::KeyHome otherAccount;
    // No run has come before in this test, so the folder has to be made first.
    std::filesystem::create_directories(dataDir());
    ASSERT_TRUE(ensureIdentity(dataDir(), kSavedPayout));
  }
  auto status = statusAtStart();
  EXPECT_EQ(status["phase"], "Error");
  EXPECT_EQ(status["detail"], kCannotUnlock);
  // The address stays hidden even though the identity file is there.
  EXPECT_EQ(status["payout"], "");
}

}  // namespace
}  // namespace provider
