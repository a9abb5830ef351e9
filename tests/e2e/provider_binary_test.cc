// Runs the built provider as a user would: from its console output to Ctrl+C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/context.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::httpRequest;

// Starts the built provider in a temporary home and checks what a user meets: the banner, the data
// folder, the control API, the browser and the exit on Ctrl+C. startProvider reads the three
// banner lines and takes the panel's address and token from the last one, and the tests use these
// for their HTTP requests. Each provider started is ended through interruptAndWait, whose result
// must be 0.
struct RunningProvider {
  std::unique_ptr<platform::Process> proc;
  platform::UniqueFd out;
  std::vector<std::string> banner;
  std::string url, host, token;
};

RunningProvider startProvider(const std::filesystem::path& home, const std::string& noBrowser = "1",
                              const std::string& path = "/usr/bin:/bin") {
  platform::ProcessSpec spec;
  spec.program = testsupport::binDir() / "tessaryn-provider";
  spec.environment = std::vector<std::string>{"HOME=" + home.string(), "TESSARYN_NO_BROWSER=" + noBrowser, "PATH=" + path};
  spec.out = platform::Stdio::pipe;
  auto proc = platform::startProcess(spec);
  EXPECT_TRUE(proc) << proc.error().message();
  RunningProvider p;
  p.proc = std::move(*proc);
  p.out = p.proc->takeStdout();
  // Bounded, so that a start-up that hangs fails the test instead of holding it.
  for (int i = 0; i < 3; ++i) p.banner.push_back(testsupport::readLine(p.out.get(), 20s).value_or(""));
  std::smatch m;
  static const std::regex urlPattern(R"(^Private local control panel: (http://(127\.0\.0\.1:[0-9]+)/#([0-9a-f]{64}))$)");
  if (std::regex_match(p.banner[2], m, urlPattern)) {
    p.url = m[1];
    p.host = m[2];
    p.token = m[3];
  }
  return p;
}

int interruptAndWait(RunningProvider& p) {
  ::kill(p.proc->pid(), SIGINT);
  return p.proc->wait().code;
}

TEST(ProviderBinaryTest, PrintsBannerServesTheApiAndExitsOnInterrupt) {
  testsupport::TempDir home;
  RunningProvider p = startProvider(home.path());
  EXPECT_EQ(p.banner[0], "Tessaryn Provider v0.8.0 — shared-model GPU compute");
  EXPECT_EQ(p.banner[1], "Keep this window open. Close it or press Ctrl+C to stop the provider.");
  ASSERT_FALSE(p.url.empty()) << p.banner[2];

  struct stat st;
  auto dataDir = home.path() / ".cache" / "Tessaryn" / "Provider-v0.2";
  ASSERT_EQ(stat(dataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<std::string> auth = {"Authorization: Bearer " + p.token};
  auto status = httpRequest("GET", "http://" + p.host + "/api/status", auth);
  ASSERT_EQ(status.status, 200);
  auto record = nlohmann::json::parse(status.body);
  EXPECT_EQ(record["phase"], "Stopped");
  EXPECT_EQ(record["detail"], "Enter your public payout address and start. Setup and GPU checks are automatic.");
  EXPECT_EQ(record["busy"], false);
  EXPECT_EQ(record["installed"], false);

  EXPECT_EQ(httpRequest("POST", "http://" + p.host + "/api/stop", auth, "{}").body, R"({"ok":true})");
  EXPECT_EQ(httpRequest("GET", "http://" + p.host + "/").status, 200);

  // A second provider of another account gets its own port and token.
  testsupport::TempDir otherHome;
  RunningProvider other = startProvider(otherHome.path());
  EXPECT_NE(other.host, p.host);
  EXPECT_NE(other.token, p.token);
  EXPECT_EQ(interruptAndWait(other), 0);

  EXPECT_EQ(interruptAndWait(p), 0);
}

// A second provider of the same account would share the data folder with the first, and each would remove
// what the other downloads: it refuses to start, says why and ends with status 1, and the first one goes
// on serving. What an earlier run that was killed in the middle left in the folder goes at the next start.
TEST(ProviderBinaryTest, OneProviderPerDataFolderAndItsLeftoversGoAtStart) {
  testsupport::TempDir home;
  auto dataDir = home.path() / ".cache" / "Tessaryn" / "Provider-v0.2";
  std::filesystem::create_directories(dataDir / "extract-123" / "bin");
  std::ofstream(dataDir / "extract-123" / "bin" / "llama-server") << "half an extraction";
  std::ofstream(dataDir / "download-456.part") << "half a model";
  std::filesystem::create_directories(dataDir / "shared-models");
  std::ofstream(dataDir / "shared-models" / "stage-0.gguf.part") << "a resumable prefix";

  RunningProvider first = startProvider(home.path());
  ASSERT_FALSE(first.url.empty()) << first.banner[2];
  EXPECT_FALSE(std::filesystem::exists(dataDir / "extract-123"));
  EXPECT_FALSE(std::filesystem::exists(dataDir / "download-456.part"));
  EXPECT_TRUE(std::filesystem::exists(dataDir / "shared-models" / "stage-0.gguf.part"));

  platform::ProcessSpec spec;
  spec.program = testsupport::binDir() / "tessaryn-provider";
  spec.environment = std::vector<std::string>{"HOME=" + home.path().string(), "TESSARYN_NO_BROWSER=1", "PATH=/usr/bin:/bin"};
  spec.out = platform::Stdio::pipe;
  spec.err = platform::Stdio::pipe;
  auto second = platform::startProcess(spec);
  ASSERT_TRUE(second) << second.error().message();
  // A refusal is immediate; a second provider that starts serving instead is ended, and fails below.
  auto bound = core::withTimeout(core::Context::background(), 10s);
  (*second)->killWhenDone(bound.ctx);
  std::string out = testsupport::readAll((*second)->takeStdout());
  std::string err = testsupport::readAll((*second)->takeStderr());
  EXPECT_EQ((*second)->wait().code, 1);
  EXPECT_EQ(out, "") << "no banner, no panel address";
  EXPECT_EQ(err, "tessaryn-provider: Another Tessaryn Provider is already running for this user account (its data "
                 "folder is " + dataDir.string() + "). Use that provider's control panel, or stop it before starting "
                 "another.\n");

  auto status = httpRequest("GET", "http://" + first.host + "/api/status", {"Authorization: Bearer " + first.token});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(interruptAndWait(first), 0);

  // The lock went with the first provider.
  RunningProvider next = startProvider(home.path());
  EXPECT_FALSE(next.url.empty()) << next.banner[2];
  EXPECT_EQ(interruptAndWait(next), 0);
}

TEST(ProviderBinaryTest, UnreadableIdentityStillOpensThePanelInError) {
  testsupport::TempDir home;
  auto dataDir = home.path() / ".cache" / "Tessaryn" / "Provider-v0.2";
  std::filesystem::create_directories(dataDir);
  // Written before the start, so the provider finds the broken identity when it first looks for
  // one. It must still print its address and answer requests, with the failure shown as the Error
  // phase.
  std::ofstream(dataDir / "provider-identity.dat") << "not an identity";
  RunningProvider p = startProvider(home.path());
  ASSERT_FALSE(p.url.empty());
  auto status = httpRequest("GET", "http://" + p.host + "/api/status", {"Authorization: Bearer " + p.token});
  auto record = nlohmann::json::parse(status.body);
  EXPECT_EQ(record["phase"], "Error");
  EXPECT_FALSE(record["detail"].get<std::string>().empty());
  EXPECT_EQ(interruptAndWait(p), 0);
}

// A FIFO in the identity's place (or in its key's) never holds the start up: the panel opens, in the
// phase "Error" with the reason.
TEST(ProviderBinaryTest, AFifoInPlaceOfTheIdentityOrItsKeyStillOpensThePanel) {
  struct Case {
    const char* name;
    std::filesystem::path fifo;  // below the home folder
    std::string detail;
  };
  const std::filesystem::path identity = std::filesystem::path(".cache") / "Tessaryn" / "Provider-v0.2" / "provider-identity.dat";
  const std::filesystem::path key = std::filesystem::path(".config") / "tessaryn" / "identity.key";
  const Case cases[] = {
      {"identity", identity, " is not a regular file. Put the identity file back, or remove what is in its place."},
      {"key", key, " is not a regular file. Put the key file back, or remove what is in its place."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    if (c.fifo != identity) {
      // A saved identity, so that its key is read at start-up.
      std::filesystem::create_directories((home.path() / identity).parent_path());
      std::ofstream(home.path() / identity) << "sealed under the key";
    }
    std::filesystem::create_directories((home.path() / c.fifo).parent_path());
    std::filesystem::permissions((home.path() / c.fifo).parent_path(), std::filesystem::perms::owner_all);
    ASSERT_EQ(mkfifo((home.path() / c.fifo).c_str(), 0600), 0);
    RunningProvider p = startProvider(home.path());
    ASSERT_FALSE(p.url.empty()) << p.banner[2];
    auto status = httpRequest("GET", "http://" + p.host + "/api/status", {"Authorization: Bearer " + p.token});
    auto record = nlohmann::json::parse(status.body);
    EXPECT_EQ(record["phase"], "Error");
    EXPECT_EQ(record["detail"].get<std::string>(),
              (c.fifo == identity ? "The saved provider identity " : "The identity key ") + (home.path() / c.fifo).string() +
                  c.detail);
    EXPECT_EQ(interruptAndWait(p), 0);
  }
}

// The opener's whole view, recorded by a stand-in xdg-open: its arguments and environment, and the page it
// was given (mode, content). The session token must not be among the first two.
TEST(ProviderBinaryTest, BrowserOpensAPrivateForwardingPageUnlessTurnedOffWithExactlyOne) {
  testsupport::TempDir home;
  auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  auto marker = bin / "opened";
  {
    std::ofstream opener(bin / "xdg-open");
    // Written aside and renamed, so the test never reads a half-written file.
    opener << R"sh(#!/bin/sh
{ for a in "$@"; do printf 'arg:%s\n' "$a"; done; env | sed 's/^/env:/'; stat -c 'mode:%a' "$1"; echo page:; cat "$1"; } > "${0%/*}/opened.tmp" && mv "${0%/*}/opened.tmp" "${0%/*}/opened"
)sh";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = bin.string() + ":/usr/bin:/bin";

  RunningProvider off = startProvider(home.path(), "1", path);
  std::this_thread::sleep_for(1s);  // well past the 300 ms before the browser would open
  EXPECT_EQ(interruptAndWait(off), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));

  RunningProvider on = startProvider(home.path(), "true", path);
  ASSERT_FALSE(on.token.empty());
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream opened(marker);
  std::vector<std::string> args, env;
  std::string mode, page, line;
  while (std::getline(opened, line) && line != "page:") {
    if (line.starts_with("arg:")) args.push_back(line.substr(4));
    if (line.starts_with("env:")) env.push_back(line.substr(4));
    if (line.starts_with("mode:")) mode = line.substr(5);
  }
  page.assign(std::istreambuf_iterator<char>(opened), std::istreambuf_iterator<char>());
  ASSERT_EQ(args.size(), 1u);
  for (const auto& seen : args) EXPECT_EQ(seen.find(on.token), std::string::npos) << seen;
  EXPECT_FALSE(env.empty());
  for (const auto& seen : env) EXPECT_EQ(seen.find(on.token), std::string::npos) << seen;
  const std::filesystem::path forwarding = args[0];
  EXPECT_EQ(forwarding.parent_path(), home.path() / ".cache" / "Tessaryn" / "Provider-v0.2");
  EXPECT_EQ(mode, "600");
  EXPECT_NE(page.find("url=" + on.url + "\""), std::string::npos) << page;
  EXPECT_EQ(interruptAndWait(on), 0);
  EXPECT_FALSE(std::filesystem::exists(forwarding));
}

}  // namespace
