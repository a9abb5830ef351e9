// Runs the built provider as a user would: from its console output to Ctrl+C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/process.h"
#include "support/http_client.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::httpRequest;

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
  for (int i = 0; i < 3; ++i) p.banner.push_back(testsupport::readLine(p.out));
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

  // A second provider gets its own port and token.
  RunningProvider other = startProvider(home.path());
  EXPECT_NE(other.host, p.host);
  EXPECT_NE(other.token, p.token);
  EXPECT_EQ(interruptAndWait(other), 0);

  EXPECT_EQ(interruptAndWait(p), 0);
}

TEST(ProviderBinaryTest, UnreadableIdentityStillOpensThePanelInError) {
  testsupport::TempDir home;
  auto dataDir = home.path() / ".cache" / "Tessaryn" / "Provider-v0.2";
  std::filesystem::create_directories(dataDir);
  std::ofstream(dataDir / "provider-identity.dat") << "not an identity";
  RunningProvider p = startProvider(home.path());
  ASSERT_FALSE(p.url.empty());
  auto status = httpRequest("GET", "http://" + p.host + "/api/status", {"Authorization: Bearer " + p.token});
  auto record = nlohmann::json::parse(status.body);
  EXPECT_EQ(record["phase"], "Error");
  EXPECT_FALSE(record["detail"].get<std::string>().empty());
  EXPECT_EQ(interruptAndWait(p), 0);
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
