// The collective mode through the devnet: the provider built against the devnet's release data, started
// and stopped from its control API as the page does, with the demo coordinator loading tensors through
// the tunnel.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "support/http_client.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::httpRequest;
namespace fs = std::filesystem;

// Runs the devnet program with a temporary home folder and drives the provider it starts through
// that provider's own control API. Devnet owns the process and collects its console on a reader
// thread, so the test can search the lines while the program runs. The address and token printed
// there fill a Panel, which sends the start, status and stop requests. The test then runs two
// collective sessions in one devnet, so whatever the first leaves in the cache is there for the
// second.
const std::string kPayout = "0x00000000000000000000000000000000000000c3";

// The devnet with its console read on a thread of its own.
class Devnet {
 public:
  Devnet() {
    platform::ProcessSpec spec;
    spec.program = testsupport::binDir() / "tessaryn-devnet";
    spec.args = {"--fresh"};
    // Sets the child's variables explicitly, with HOME inside the temporary folder, so each Devnet
    // object works in a home of its own.
    spec.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_.path().string(), "TESSARYN_NO_BROWSER=1"};
    spec.out = platform::Stdio::pipe;
    auto started = platform::startProcess(spec);
    // A constructor can't use the ASSERT macros, so a failed start throws, which GoogleTest
    // reports as a failure of the test.
    if (!started) throw std::runtime_error(started.error().message());
    proc_ = std::move(*started);
    out_ = proc_->takeStdout();
    // Reading continuously also keeps the pipe from filling up, which would block the devnet in
    // the middle of a session.
    reader_ = std::jthread([this] {
      for (;;) {
        std::string line = testsupport::readLine(out_);
        // An empty line ends the loop only once the process has exited. While it still runs, the
        // empty line is stored like any other and counts in the indexes.
        if (line.empty() && proc_->tryWait()) return;
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
    });
  }
  ~Devnet() {
    ::kill(proc_->pid(), SIGINT);
    // SIGINT gives the devnet 30 seconds for an orderly end before it is killed. The process has
    // to be gone before the members are destroyed, because the reader thread returns only after
    // the exit.
    if (!testsupport::processGone(proc_->pid(), 30s)) proc_->kill();
    proc_->wait();
  }

  // The first console line matching `pattern` from line `from` on, with its index; waits up to `timeout`.
  std::optional<std::pair<std::size_t, std::smatch>> waitLine(const std::regex& pattern, std::size_t from = 0,
                                                              std::chrono::seconds timeout = 120s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(mu_);
        for (std::size_t i = from; i < lines_.size(); ++i) {
          std::smatch m;
          if (std::regex_search(lines_[i], m, pattern)) return std::make_pair(i, m);
        }
      }
      // The pause lies outside the locked block, so the reader can add lines between two searches.
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  std::size_t lineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  testsupport::TempDir home_;
  std::unique_ptr<platform::Process> proc_;
  platform::UniqueFd out_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last so that it is destroyed first: its destructor joins the thread while the pipe,
  // the mutex and the lines it uses still exist.
  std::jthread reader_;
};

struct Panel {
  std::string host, token;
  nlohmann::json call(const std::string& method, const std::string& route, const std::string& body = "") {
    auto reply = httpRequest(method, "http://" + host + route, {"Authorization: Bearer " + token}, body);
    // Parsing with exceptions off marks a body that isn't JSON as discarded. The caller then gets
    // an object holding just the HTTP status, on which value("phase", "") gives an empty string.
    auto v = nlohmann::json::parse(reply.body, nullptr, false);
    return v.is_discarded() ? nlohmann::json{{"status", reply.status}} : v;
  }
  // The status once its phase is one of `phases`; the last one seen after `timeout`.
  nlohmann::json waitPhase(const std::vector<std::string>& phases, std::chrono::seconds timeout = 180s) {
    nlohmann::json s;
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      s = call("GET", "/api/status");
      for (const auto& p : phases) {
        if (s.value("phase", "") == p) return s;
      }
      std::this_thread::sleep_for(200ms);
    }
    return s;
  }
};

// Follows the exe link of the entries in /proc and skips those whose link can't be read, such as
// entries that aren't processes. The path must also begin with this build's devnet folder, so a
// ggml-rpc-server started from elsewhere doesn't count.
bool rpcServerRunning() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code linkError;
    auto exe = fs::read_symlink(entry.path() / "exe", linkError);
    if (!linkError && exe.filename() == "ggml-rpc-server" &&
        exe.string().starts_with((testsupport::binDir().parent_path() / "devnet").string())) {
      return true;
    }
  }
  return false;
}

TEST(CollectiveDevnet, StartSharesTheGPUAndTheSecondSessionLoadsTensorsFromTheCache) {
  Devnet devnet;
  auto url = devnet.waitLine(std::regex(R"(Private local control panel: http://(127\.0\.0\.1:[0-9]+)/#([0-9a-f]{64}))"), 0, 60s);
  ASSERT_TRUE(url) << "the provider printed no control-panel address";
  Panel panel{url->second[1], url->second[2]};
  const std::string start = nlohmann::json{{"payout", kPayout}, {"device", ""}, {"mode", "collective"}, {"cacheGiB", 1}}.dump();
  const std::regex loaded(R"(tunnel: loaded ([0-9]+) tensors, ([0-9]+) of them from the provider's cache)");

  std::vector<int> fromCache;
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE("session " + std::to_string(session + 1));
    // Taken before the start, so the second session can't match the line that the first one
    // printed about its tensors.
    std::size_t mark = devnet.lineCount();
    ASSERT_EQ(panel.call("POST", "/api/start", start).value("ok", false), true);
    // Waiting for Error as well ends the wait at once when a start fails, instead of after the
    // full 180 seconds.
    auto status = panel.waitPhase({"Sharing GPU", "Error"});
    if (status.value("phase", "") == "Error" && status.value("detail", "").find("not available in this build yet") != std::string::npos) {
      GTEST_SKIP() << "the proof-only model session is not in this build: " << status.value("detail", "");
    }
    ASSERT_EQ(status.value("phase", ""), "Sharing GPU") << status.dump();
    auto line = devnet.waitLine(loaded, mark);
    ASSERT_TRUE(line) << "the coordinator loaded no tensors through the tunnel";
    EXPECT_GT(std::stoi(line->second[1]), 0);
    // The second group is the cached count: "loaded 12 tensors, 5 of them" would add 5 here.
    fromCache.push_back(std::stoi(line->second[2]));
    if (session == 1) {
      // The next report publishes the cache's figures.
      nlohmann::json s;
      for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        s = panel.call("GET", "/api/status");
        if (s.contains("weightCache") && s["weightCache"].value("hits", 0) > 0) break;
        std::this_thread::sleep_for(500ms);
      }
      EXPECT_GT(s["weightCache"].value("hits", 0), 0) << s.dump();
    }
    panel.call("POST", "/api/stop", "{}");
    EXPECT_EQ(panel.waitPhase({"Stopped"}, 60s).value("phase", ""), "Stopped");
    // Checked right after Stopped with no further wait, so the server must be gone by the time
    // that phase is reported.
    EXPECT_FALSE(rpcServerRunning()) << "the RPC server ends with the session";
  }
  ASSERT_EQ(fromCache.size(), 2u);
  EXPECT_EQ(fromCache[0], 0) << "a fresh cache holds nothing";
  EXPECT_GT(fromCache[1], 0) << "the second session's uploads come from the disk cache";
}

}  // namespace
