// The link-fault measurement: one devnet provider program per mode (individual, collective, shared), side
// by side, against the fake coordinator in its demo behaviour, with a fault proxy standing where the
// provider expects its coordinator (the devnet's fixed loopback port) so that every request, the tunnel
// and the stage link cross it. The providers keep the release's own limits; nothing is scaled. Faults
// follow one another, each once every provider serves again:
//
//   dead link   the proxy blackholes both ways for the outage, then passes again
//   cut         every open connection is reset once
//   coord down  open connections are reset and new ones refused for the outage
//   freeze      every provider's process group is stopped (SIGSTOP) for the freeze, then continued
//   result      (individual) the path blackholes while a job computes, for the outage
//
// For each mode and fault it prints the time from the fault to the phase leaving its serving phases (for a
// freeze: from the thaw, since a frozen program shows nothing), the time from the fault's end to serving
// again, and what was lost: failed or undelivered jobs, a runtime that had to start again.
//
//   tessaryn-link-faults [--outage S] [--freeze S] [--bound S] [--only FAULT,...]   (defaults 60, 120, 420)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/coordinator/demo.h"
#include "fakes/coordinator/fake_coordinator.h"
#include "platform/process.h"
#include "support/fault_proxy.h"
#include "support/http_client.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kGpu = "Simulated GPU - Tessaryn local devnet, not real hardware";
const std::string kFinish = "/api/ai/worker/finish";
const std::string kPartial = "/api/ai/worker/partial";
// How long a provider may take to serve again after a fault ends before the measurement calls it lost:
// longer than the contribution retry's waits that an outage of a few minutes can reach.
std::chrono::seconds gServeBound{420};  // --bound

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "link-faults: %s\n", message.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processes whose program lies under `folder` (a provider's runtimes and servers).
std::set<int> programsUnder(const fs::path& folder) {
  std::set<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    auto exe = fs::read_symlink(entry.path() / "exe", linkError);
    if (!linkError && exe.string().starts_with(folder.string())) found.insert(std::stoi(name));
  }
  return found;
}

// One provider program in one mode, its phase polled into a timeline.
class Provider {
 public:
  Provider(std::string mode, const fs::path& home, const std::vector<std::string>& extraEnv)
      : mode_(std::move(mode)), home_(home) {
    fs::create_directories(home);
    platform::ProcessSpec spec;
    spec.program = testsupport::binDir() / "tessaryn-provider-devnet";
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TESSARYN_NO_BROWSER=1",
                                    "XDG_CACHE_HOME=" + (home / "cache").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(), "TESSARYN_DEVNET=1",
                                    std::string("TESSARYN_DEVNET_GPU=") + kGpu};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    spec.environment = env;
    spec.out = platform::Stdio::pipe;
    spec.errToOut = true;
    spec.dieWithParent = true;
    spec.ownProcessGroup = true;  // a freeze stops the provider with its children, as a sleeping PC does
    auto proc = platform::startProcess(spec);
    if (!proc) die("cannot start the provider: " + proc.error().message());
    proc_ = std::move(*proc);
    out_ = proc_->takeStdout();
    static const std::regex urlLine(R"(Private local control panel: http://(127\.0\.0\.1:[0-9]+)/#([0-9a-f]{64}))");
    for (int i = 0; i < 50 && host_.empty(); ++i) {
      std::string line = testsupport::readLine(out_);
      std::smatch m;
      if (std::regex_search(line, m, urlLine)) {
        host_ = m[1];
        token_ = m[2];
      }
    }
    if (host_.empty()) die(mode_ + ": the provider printed no control panel address");
    reader_ = std::jthread([this] {
      for (;;) {
        std::string line = testsupport::readLine(out_);
        if (line.empty() && proc_->tryWait()) return;
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
        if (lines_.size() > 400) lines_.erase(lines_.begin(), lines_.begin() + 200);
      }
    });
  }
  ~Provider() {
    if (!proc_->tryWait()) {
      ::kill(-proc_->pid(), SIGCONT);
      ::kill(proc_->pid(), SIGINT);
      for (auto end = Clock::now() + 30s; !proc_->tryWait() && Clock::now() < end;) std::this_thread::sleep_for(50ms);
      if (!proc_->tryWait()) proc_->kill();
    }
    proc_->wait();
  }

  const std::string& mode() const { return mode_; }
  pid_t group() const { return proc_->pid(); }
  std::set<int> children() const { return programsUnder(home_); }

  json status() {
    auto reply = testsupport::httpRequest("GET", "http://" + host_ + "/api/status", {"Authorization: Bearer " + token_});
    return json::parse(reply.body, nullptr, false);
  }
  void start(const std::string& payout) {
    auto reply = testsupport::httpRequest("POST", "http://" + host_ + "/api/start",
                                          {"Authorization: Bearer " + token_, "Content-Type: application/json"},
                                          json{{"payout", payout}, {"device", ""}, {"mode", mode_}}.dump());
    if (reply.status != 200) die(mode_ + ": Start answered " + std::to_string(reply.status) + " " + reply.body);
  }
  bool serving(const std::string& phase) const {
    static const std::map<std::string, std::set<std::string>> phases = {
        {"individual", {"Serving", "Computing"}}, {"collective", {"Sharing GPU"}}, {"shared", {"Sharing model", "Computing"}}};
    return phases.at(mode_).contains(phase);
  }

  // The poller's view: each phase change with its time; frozen while the program is stopped.
  void poll() {
    if (frozen_) return;
    json s = status();
    if (!s.is_object()) return;
    std::lock_guard lock(mu_);
    last_ = s;
    std::string phase = s.value("phase", "");
    if (timeline_.empty() || timeline_.back().second != phase) {
      timeline_.emplace_back(Clock::now(), phase);
      // What an Error says, and whether a restart is pending, is what a user would read.
      if (phase == "Error") {
        std::printf("   %s shows Error: %s%s\n", mode_.c_str(), s.value("detail", "").c_str(),
                    s.contains("retry") && !s["retry"].is_null() ? " (a restart is pending)" : " (no restart)");
        std::fflush(stdout);
      }
    }
  }
  void setFrozen(bool frozen) { frozen_ = frozen; }
  json last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // The first time at or after `from` when the phase was (serving) or was not (!serving) a serving one.
  std::optional<Clock::time_point> firstAfter(Clock::time_point from, bool wantServing) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < timeline_.size(); ++i) {
      auto end = i + 1 < timeline_.size() ? timeline_[i + 1].first : Clock::time_point::max();
      if (end <= from) continue;
      // The collective mode shows "Detecting GPUs" during each capability report, every 10 s, and for as
      // long as one hangs: not a sign that it noticed a dead link, so a notice is the next phase.
      if (!wantServing && timeline_[i].second == "Detecting GPUs") continue;
      if (serving(timeline_[i].second) == wantServing) return std::max(from, timeline_[i].first);
    }
    return std::nullopt;
  }
  // The phases shown from `from` on, in order, for the report.
  std::string phasesSince(Clock::time_point from) {
    std::lock_guard lock(mu_);
    std::string out;
    for (std::size_t i = 0; i < timeline_.size(); ++i) {
      auto end = i + 1 < timeline_.size() ? timeline_[i + 1].first : Clock::time_point::max();
      if (end <= from) continue;
      // Serving and computing in turn is one stretch of serving.
      if (!out.empty() && i > 0 && serving(timeline_[i].second) && serving(timeline_[i - 1].second)) continue;
      if (!out.empty()) out += " > ";
      out += timeline_[i].second;
    }
    return out;
  }
  std::string tail(std::size_t n = 15) {
    std::lock_guard lock(mu_);
    std::string text;
    for (std::size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) text += "    " + lines_[i] + "\n";
    return text;
  }

 private:
  std::string mode_;
  fs::path home_;
  std::unique_ptr<platform::Process> proc_;
  platform::UniqueFd out_;
  std::string host_, token_;
  std::atomic<bool> frozen_{false};
  std::mutex mu_;
  json last_;
  std::vector<std::pair<Clock::time_point, std::string>> timeline_;
  std::vector<std::string> lines_;
  std::jthread reader_;
};

struct Row {
  std::string mode, fault, notice, serveAgain, lost, phases;
};

std::string fmt(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int outageS = 60, freezeS = 120;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--outage" && i + 1 < argc) outageS = std::atoi(argv[++i]);
    else if (arg == "--freeze" && i + 1 < argc) freezeS = std::atoi(argv[++i]);
    else if (arg == "--bound" && i + 1 < argc) gServeBound = std::chrono::seconds(std::atoi(argv[++i]));
    else if (arg == "--only" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string f; std::getline(list, f, ',');) only.insert(f);
    } else die("usage: tessaryn-link-faults [--outage S] [--freeze S] [--bound S] [--only dead-link,cut,coord-down,freeze,result]");
  }
  const auto outage = std::chrono::seconds(outageS), freeze = std::chrono::seconds(freezeS);
  auto wanted = [&](const std::string& fault) { return only.empty() || only.contains(fault); };

  const fs::path devnetDir = testsupport::binDir().parent_path() / "devnet";
  auto data = fakes::loadDevnetData(devnetDir / "devnet.json");
  if (!data) die(data.error().message() + "; build tessaryn-devnet first");
  const uint16_t devnetPort = data->port;

  // The coordinator on a port of its own; the proxy where the providers look for it. The stage link's
  // address, which the coordinator hands out, names the proxy too.
  fakes::FakeCoordinator::Options options;
  options.settings.stageCoordinatorUrl = "ws://127.0.0.1:" + std::to_string(devnetPort) + "/api/ai/shared";
  auto started = fakes::FakeCoordinator::start(options);
  if (!started) die(started.error().message());
  auto& coord = **started;
  fakes::Demo demo(coord, *data);
  std::unique_ptr<testsupport::FaultProxy> proxy;
  try {
    proxy = std::make_unique<testsupport::FaultProxy>(coord.port(), devnetPort);
  } catch (const std::exception& e) {
    die(std::string(e.what()) + " (the devnet's port; is a devnet running?)");
  }

  testsupport::TempDir home;
  const std::vector<std::string>& extraEnv = data->environment;
  std::vector<std::unique_ptr<Provider>> providers;
  const std::map<std::string, std::string> payouts = {{"individual", "0x00000000000000000000000000000000000000c6"},
                                                      {"collective", "0x00000000000000000000000000000000000000c7"},
                                                      {"shared", "0x00000000000000000000000000000000000000a1"}};
  for (const char* mode : {"individual", "collective", "shared"}) {
    providers.push_back(std::make_unique<Provider>(mode, home.path() / mode, extraEnv));
  }
  std::atomic<bool> polling{true};
  std::jthread poller([&] {
    while (polling) {
      for (auto& p : providers) p->poll();
      std::this_thread::sleep_for(200ms);
    }
  });
  const auto began = Clock::now();
  for (auto& p : providers) p->start(payouts.at(p->mode()));

  auto allServing = [&](std::chrono::seconds bound) {
    for (auto end = Clock::now() + bound; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
      bool all = true;
      for (auto& p : providers) all = all && p->serving(p->last().value("phase", ""));
      if (all) return true;
    }
    return false;
  };
  if (!allServing(300s)) {
    for (auto& p : providers) std::fprintf(stderr, "%s: %s\n%s", p->mode().c_str(), p->last().dump().c_str(), p->tail().c_str());
    die("not every mode serves after Start");
  }
  std::printf("all three modes serve after %.1f s\n", seconds(Clock::now() - began));
  std::fflush(stdout);

  std::vector<Row> rows;
  // Runs one fault against every provider: `apply` breaks the path and returns when the fault is over,
  // with the time it ended; the timings are read from the phase timelines afterwards.
  auto measure = [&](const std::string& fault, bool fromThaw, const std::function<Clock::time_point()>& apply,
                     const std::set<std::string>& modes = {"individual", "collective", "shared"}) {
    // Every provider serving, and steadily so, before the fault: one that a fault before left ended for
    // good is started again the way a user would, and that is said.
    for (auto& p : providers) {
      json s = p->last();
      bool pending = s.contains("retry") && !s["retry"].is_null();
      if (s.value("busy", true) == false && !pending) {
        std::printf("   %s had ended (%s: %s); pressing Start again\n", p->mode().c_str(), s.value("phase", "").c_str(),
                    s.value("detail", "").c_str());
        p->start(payouts.at(p->mode()));
      }
    }
    if (!allServing(300s)) die("not every mode serves before " + fault);
    std::this_thread::sleep_for(5s);
    if (!allServing(300s)) die("not every mode serves steadily before " + fault);
    std::printf("-- %s\n", fault.c_str());
    std::fflush(stdout);
    std::map<std::string, std::set<int>> childrenBefore;
    std::map<std::string, json> before;
    for (auto& p : providers) {
      childrenBefore[p->mode()] = p->children();
      before[p->mode()] = p->last();
    }
    const auto finishesBefore = coord.requests(kFinish).size();
    const auto t0 = Clock::now();
    const auto ended = apply();
    const auto noticeFrom = fromThaw ? ended : t0;
    std::map<std::string, bool> back;
    for (auto end = ended + gServeBound; Clock::now() < end; std::this_thread::sleep_for(500ms)) {
      bool all = true;
      for (auto& p : providers) {
        if (!modes.contains(p->mode())) continue;
        // Serving again: a serving phase after the fault ended, following one that was not (or, when
        // the phase never left, at once).
        auto left = p->firstAfter(noticeFrom, false);
        auto again = p->firstAfter(left ? *left : ended, true);
        back[p->mode()] = again.has_value() && Clock::now() - *again > 3s;
        all = all && back[p->mode()];
      }
      if (all) break;
    }
    std::this_thread::sleep_for(2s);
    auto finishes = coord.requests(kFinish);
    for (auto& p : providers) {
      if (!modes.contains(p->mode())) continue;
      Row row{p->mode(), fault, "", "", "", p->phasesSince(t0 - 1s)};
      auto left = p->firstAfter(noticeFrom, false);
      if (left) {
        row.notice = fmt(seconds(*left - noticeFrom)) + (fromThaw ? " after thaw" : "");
      } else {
        row.notice = "stayed serving";
      }
      auto again = p->firstAfter(left ? *left : ended, true);
      row.serveAgain = again ? fmt(seconds(*again - ended)) + " after its end" : "NOT WITHIN " + fmt(seconds(gServeBound));
      std::string lost;
      const json now = p->last();
      if (p->mode() == "individual") {
        // A job is lost when it was computing around the fault (its partials say so) and no answer for it
        // reached the coordinator; the provider's own count of failed jobs may include answers that did
        // arrive, through an attempt whose reply the fault swallowed.
        // A job whose partials still arrive in the last 15 s is computing now, not lost.
        std::set<std::string> inFlight, answered, running;
        const auto wallNow = std::chrono::system_clock::now();
        const auto since = wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - t0) - 10s;
        for (const auto& r : coord.requests(kPartial)) {
          if (r.at >= since) inFlight.insert(r.json().value("id", ""));
          if (r.at >= wallNow - 15s) running.insert(r.json().value("id", ""));
        }
        for (const auto& id : running) inFlight.erase(id);
        int errors = 0;
        for (std::size_t i = 0; i < finishes.size(); ++i) {
          auto body = finishes[i].json();
          if (body.contains("answer")) answered.insert(body.value("id", ""));
          if (i >= finishesBefore) errors += body.contains("error");
        }
        int undelivered = 0;
        for (const auto& id : inFlight) undelivered += !answered.contains(id);
        int failed = now.value("failed", 0) - before[p->mode()].value("failed", 0);
        lost = std::to_string(undelivered) + " of " + std::to_string(inFlight.size()) + " job(s) in flight undelivered (counted failed: " +
               std::to_string(failed) + ", failure reports: " + std::to_string(errors) + "), ";
      }
      lost += p->children() == childrenBefore[p->mode()] ? "runtime kept" : "runtime started again";
      row.lost = lost;
      rows.push_back(row);
      if (!again) std::fprintf(stderr, "%s after %s:\n%s", p->mode().c_str(), fault.c_str(), p->tail(30).c_str());
    }
    for (auto& r : rows) {
      if (r.fault == fault) std::printf("   %-10s notice %-22s serve again %-26s %s | %s\n", r.mode.c_str(), r.notice.c_str(),
                                        r.serveAgain.c_str(), r.lost.c_str(), r.phases.c_str());
    }
    std::fflush(stdout);
  };

  if (wanted("dead-link")) {
    measure("dead link " + std::to_string(outageS) + " s", false, [&] {
      proxy->blackhole();
      std::this_thread::sleep_for(outage);
      proxy->pass();
      return Clock::now();
    });
  }
  if (wanted("cut")) {
    measure("cut (RST)", false, [&] {
      proxy->cut();
      return Clock::now();
    });
  }
  if (wanted("coord-down")) {
    measure("coordinator down " + std::to_string(outageS) + " s", false, [&] {
      proxy->refuse(true);
      proxy->cut();
      std::this_thread::sleep_for(outage);
      proxy->refuse(false);
      return Clock::now();
    });
  }
  if (wanted("freeze")) {
    measure("freeze " + std::to_string(freezeS) + " s", true, [&] {
      for (auto& p : providers) {
        p->setFrozen(true);
        ::kill(-p->group(), SIGSTOP);
      }
      std::this_thread::sleep_for(freeze);
      for (auto& p : providers) {
        ::kill(-p->group(), SIGCONT);
        p->setFrozen(false);
      }
      return Clock::now();
    });
  }
  if (wanted("result")) {
    Provider& individual = *providers.front();
    std::string job;
    measure("result blackholed " + std::to_string(outageS) + " s", false, [&] {
      // A job in progress: the partials of the last few seconds name it.
      for (auto end = Clock::now() + 120s; Clock::now() < end && job.empty(); std::this_thread::sleep_for(100ms)) {
        if (individual.last().value("phase", "") != "Computing") continue;
        auto partials = coord.requests(kPartial);
        if (!partials.empty()) job = partials.back().json().value("id", "");
      }
      proxy->blackhole();
      std::this_thread::sleep_for(outage);
      proxy->pass();
      return Clock::now();
    }, {"individual"});
    bool delivered = false;
    for (const auto& f : coord.requests(kFinish)) {
      auto body = f.json();
      delivered = delivered || (body.value("id", "") == job && body.contains("answer"));
    }
    rows.back().lost += delivered ? "; the blackholed result reached the coordinator" : "; the blackholed result was NOT delivered";
    std::printf("   job %s: %s\n", job.c_str(), delivered ? "delivered" : "NOT delivered");
  }

  polling = false;
  poller.join();
  std::printf("\n| mode | fault | time to notice | time to serve again | lost work |\n|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %s | %s | %s |\n", r.mode.c_str(), r.fault.c_str(), r.notice.c_str(), r.serveAgain.c_str(),
                r.lost.c_str());
  }
  std::printf("\nphases shown during each fault:\n");
  for (const auto& r : rows) std::printf("  %s, %s: %s\n", r.mode.c_str(), r.fault.c_str(), r.phases.c_str());
  auto violations = coord.violations();
  for (const auto& v : violations) std::printf("coordinator saw a malformed request: %s\n", v.c_str());
  std::printf("total %.0f s\n", seconds(Clock::now() - began));
  bool allBack = true;
  for (const auto& r : rows) allBack = allBack && !r.serveAgain.starts_with("NOT");
  return allBack && violations.empty() ? 0 : 1;
}
