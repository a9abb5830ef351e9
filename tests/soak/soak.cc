// The soak run: the devnet provider program (the provider's own main, built against the devnet's loopback
// release data) driven through its control API against the fake coordinator for long series of collective
// tunnel drops, stage-link drops, links killed silently, individual-mode jobs and start/stop cycles of
// each mode, while its
// resident memory, threads and descriptors are sampled from /proc. It fails (exit status 1) when a figure
// grows beyond its allowance after the warm-up, when a process of the provider outlives a Stop, when the
// provider misbehaves (an Error phase, a failed job, a malformed request), or when the time bound passes.
//
//   tessaryn-soak            counts and bound from the environment (see scripts/soak.sh)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/coordinator/demo.h"
#include "fakes/coordinator/fake_coordinator.h"
#include "fakes/coordinator/files.h"
#include "platform/process.h"
#include "soak/proc_sample.h"
#include "support/fault_proxy.h"
#include "support/http_client.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPayout = "0x00000000000000000000000000000000000050a4";
constexpr const char* kGpu = "Simulated GPU - Tessaryn local devnet, not real hardware";

// Growth tolerated between the sample after a phase's warm-up and any later sample of it. Samples are
// taken at quiet points (a link just re-established, a job delivered, the provider stopped), where the
// provider holds a fixed set of threads and descriptors, so a leak of one per iteration exceeds these
// within a few iterations; the margin of 2 covers one connection or helper thread still winding down at
// the instant of the sample. Memory: glibc grows its per-thread arenas and keeps freed pages for reuse,
// which moves the resident size by a few MiB without a leak; 8 MiB is a leak of 8 KiB per iteration over
// 1,000 iterations (32 KiB over a quarter run).
constexpr long kRssAllowanceKiB = 8 * 1024;
constexpr int kThreadAllowance = 2;
constexpr int kFdAllowance = 2;

[[noreturn]] void die(const std::string& message);

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 0) die(std::string(name) + " must be a count, not \"" + v + "\"");
  return static_cast<int>(n);
}

struct Counts {
  int tunnelDrops, stageDrops, silentKills, jobs, cycles, stageDropsPerStart, minutes;
};

Counts readCounts() {
  const char* scaleText = std::getenv("TESSARYN_SOAK_SCALE");
  double scale = scaleText != nullptr && *scaleText != '\0' ? std::atof(scaleText) : 1.0;
  if (!(scale > 0)) die("TESSARYN_SOAK_SCALE must be a positive number");
  auto scaled = [&](const char* name, int full) {
    return envInt(name, std::max(1, static_cast<int>(std::lround(full * scale))));
  };
  Counts c;
  c.tunnelDrops = scaled("TESSARYN_SOAK_TUNNEL_DROPS", 1000);
  c.stageDrops = scaled("TESSARYN_SOAK_STAGE_DROPS", 1000);
  // Each one outlasts the release's silence limit (40 s a kill), so far fewer than the drops.
  c.silentKills = scaled("TESSARYN_SOAK_SILENT_KILLS", 20);
  c.jobs = scaled("TESSARYN_SOAK_JOBS", 500);
  c.cycles = scaled("TESSARYN_SOAK_CYCLES", 200);
  c.stageDropsPerStart = std::max(1, envInt("TESSARYN_SOAK_STAGE_DROPS_PER_START", 2));
  c.minutes = std::max(1, envInt("TESSARYN_SOAK_MINUTES", 150));
  return c;
}

Clock::time_point gDeadline;
std::function<void()> gOnDeath;

void die(const std::string& message) {
  std::fprintf(stderr, "SOAK FAILED: %s\n", message.c_str());
  std::fflush(stderr);
  if (gOnDeath) std::exchange(gOnDeath, nullptr)();
  std::_Exit(1);
}

void checkTime(const std::string& doing) {
  if (Clock::now() > gDeadline) die("time bound reached while " + doing + " (TESSARYN_SOAK_MINUTES)");
}

// The figures of one phase: the first sample, the one after the warm-up, the largest after it, the last.
struct PhaseFigures {
  std::string name;
  int iterations = 0;
  double seconds = 0;
  soak::ProcSample start, warm, max, end;
  bool warmed = false;
};

class Provider {
 public:
  Provider(const fs::path& home, const std::vector<std::string>& extraEnv) : home_(home) {
    fs::create_directories(home);
    // Fast fake model: the soak measures the provider, not the fake's simulated speed.
    std::ofstream(home / "fake-llama.json")
        << json{{"devices", {{{"name", kGpu}, {"totalMiB", 24576}, {"freeMiB", 7000}}}},
                {"loadMs", 50}, {"tokenMs", 1}, {"reply", "Soak reply from the simulated GPU."}}
               .dump();
    platform::ProcessSpec spec;
    spec.program = testsupport::binDir() / "tessaryn-provider-devnet";
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TESSARYN_NO_BROWSER=1",
                                    "XDG_CACHE_HOME=" + (home / "cache").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(), "TESSARYN_DEVNET=1",
                                    std::string("TESSARYN_DEVNET_GPU=") + kGpu,
                                    "TESSARYN_FAKE_LLAMA_CONFIG=" + (home / "fake-llama.json").string()};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    spec.environment = env;
    spec.out = platform::Stdio::pipe;
    spec.errToOut = true;
    spec.dieWithParent = true;
    auto proc = platform::startProcess(spec);
    if (!proc) die("cannot start the provider: " + proc.error().message());
    proc_ = std::move(*proc);
    out_ = proc_->takeStdout();
    static const std::regex urlLine(R"(Private local control panel: http://(127\.0\.0\.1:[0-9]+)/#([0-9a-f]{64}))");
    for (int i = 0; i < 50 && host_.empty(); ++i) {
      std::string line = testsupport::readLine(out_);
      keep(line);
      std::smatch m;
      if (std::regex_search(line, m, urlLine)) {
        host_ = m[1];
        token_ = m[2];
      }
      if (line.empty() && proc_->tryWait()) break;
    }
    if (host_.empty()) die("the provider printed no control panel address:\n" + tail());
    reader_ = std::jthread([this] {
      for (;;) {
        std::string line = testsupport::readLine(out_);
        if (line.empty() && proc_->tryWait()) return;
        keep(line);
      }
    });
  }
  ~Provider() { stopProgram(); }

  pid_t pid() const { return proc_->pid(); }

  void stopProgram() {
    if (!proc_ || proc_->tryWait()) return;
    ::kill(proc_->pid(), SIGINT);
    auto end = Clock::now() + 30s;
    while (!proc_->tryWait() && Clock::now() < end) std::this_thread::sleep_for(50ms);
    if (!proc_->tryWait()) proc_->kill();
    proc_->wait();
    if (reader_.joinable()) reader_.join();
  }

  testsupport::HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testsupport::httpRequest(method, "http://" + host_ + path,
                                    {"Authorization: Bearer " + token_, "Content-Type: application/json"}, body);
  }
  json status() { return json::parse(call("GET", "/api/status").body, nullptr, false); }

  // Waits for a status record that `done` accepts; an Error phase or the bound ends the run.
  json waitFor(const std::string& what, const std::function<bool(const json&)>& done, std::chrono::seconds bound = 120s) {
    json last;
    for (auto end = Clock::now() + bound; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      checkTime("waiting for " + what);
      last = status();
      if (!last.is_object()) continue;
      if (done(last)) return last;
      if (last.value("phase", "") == "Error") die("the provider went to Error while waiting for " + what + ": " + last.dump());
    }
    die("no " + what + " within " + std::to_string(bound.count()) + " s; last status " + last.dump() + "\n" + tail());
  }

  void start(const std::string& mode) {
    auto reply = call("POST", "/api/start", json{{"payout", kPayout}, {"device", ""}, {"mode", mode}}.dump());
    if (reply.status != 200) die("Start(" + mode + ") answered " + std::to_string(reply.status) + ": " + reply.body);
  }
  json startAndWait(const std::string& mode) {
    start(mode);
    static const std::map<std::string, std::set<std::string>> ready = {
        {"individual", {"Serving", "Computing"}}, {"collective", {"Sharing GPU"}}, {"shared", {"Sharing model", "Computing"}}};
    const auto& phases = ready.at(mode);
    return waitFor(mode + " mode serving", [&](const json& s) { return phases.contains(s.value("phase", "")); });
  }
  void stopAndWait() {
    auto reply = call("POST", "/api/stop", "{}");
    if (reply.status != 200) die("Stop answered " + std::to_string(reply.status) + ": " + reply.body);
    waitFor("Stopped", [](const json& s) { return s.value("phase", "") == "Stopped" && s.value("busy", true) == false; }, 60s);
  }

  // No process of the provider may outlive a Stop; its children get a few seconds to finish exiting.
  void expectNoChildren(const std::string& when) {
    std::vector<std::string> left;
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      left = soak::descendants(pid(), home_);
      if (left.empty()) return;
    }
    std::string list;
    for (const auto& l : left) list += "  " + l + "\n";
    die("processes of the provider left " + when + ":\n" + list);
  }

  std::string tail() {
    std::lock_guard lock(mu_);
    std::string text;
    for (std::size_t i = lines_.size() > 40 ? lines_.size() - 40 : 0; i < lines_.size(); ++i) text += lines_[i] + "\n";
    return text;
  }

 private:
  void keep(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    if (lines_.size() > 2000) lines_.erase(lines_.begin(), lines_.begin() + 1000);
  }

  fs::path home_;
  std::unique_ptr<platform::Process> proc_;
  platform::UniqueFd out_;
  std::string host_, token_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread reader_;
};

// Runs `iterations` steps of one phase, sampling at the step's quiet point: after the warm-up (a tenth of
// the steps, at least 2) and then about fifty times, and checks the growth against the allowances.
class PhaseRun {
 public:
  PhaseRun(std::string name, pid_t pid, int iterations, std::vector<PhaseFigures>& table)
      : pid_(pid), iterations_(iterations), table_(table) {
    figures_.name = std::move(name);
    figures_.start = sample();
    warmAfter_ = std::min(iterations, std::max(2, iterations / 10));
    every_ = std::max(1, iterations / 50);
    began_ = Clock::now();
    std::printf("-- %s: %d\n", figures_.name.c_str(), iterations);
    std::fflush(stdout);
  }

  // Called after step `done` (1-based) completed, at its quiet point.
  void stepDone(int done) {
    figures_.iterations = done;
    if (done == warmAfter_) {
      figures_.warm = figures_.max = sample();
      figures_.warmed = true;
    } else if (done > warmAfter_ && (done % every_ == 0 || done == iterations_)) {
      auto s = sample();
      figures_.max.rssKiB = std::max(figures_.max.rssKiB, s.rssKiB);
      figures_.max.threads = std::max(figures_.max.threads, s.threads);
      figures_.max.fds = std::max(figures_.max.fds, s.fds);
      check(s, done);
    }
    if (done % std::max(1, iterations_ / 10) == 0) {
      auto s = sample();
      std::printf("   %s %d/%d  rss %ld KiB  threads %d  fds %d  (%.0f s)\n", figures_.name.c_str(), done, iterations_,
                  s.rssKiB, s.threads, s.fds, std::chrono::duration<double>(Clock::now() - began_).count());
      std::fflush(stdout);
    }
  }

  // The phase's end, sampled once the provider is back at its quiet point.
  void finish() {
    figures_.end = sample();
    figures_.seconds = std::chrono::duration<double>(Clock::now() - began_).count();
    table_.push_back(figures_);
  }

 private:
  soak::ProcSample sample() {
    auto s = soak::sampleProcess(pid_);
    if (!s.ok) die("the provider process is gone");
    return s;
  }
  void check(const soak::ProcSample& s, int done) {
    const auto& w = figures_.warm;
    std::string where = figures_.name + " after " + std::to_string(done) + " of " + std::to_string(iterations_);
    if (s.rssKiB - w.rssKiB > kRssAllowanceKiB)
      die(where + ": resident memory grew from " + std::to_string(w.rssKiB) + " KiB to " + std::to_string(s.rssKiB) + " KiB");
    if (s.threads - w.threads > kThreadAllowance)
      die(where + ": threads grew from " + std::to_string(w.threads) + " to " + std::to_string(s.threads));
    if (s.fds - w.fds > kFdAllowance) {
      std::string list;
      for (const auto& [fd, target] : soak::openDescriptors(pid_)) list += "  " + std::to_string(fd) + " -> " + target + "\n";
      die(where + ": descriptors grew from " + std::to_string(w.fds) + " to " + std::to_string(s.fds) + ":\n" + list);
    }
  }

  pid_t pid_;
  int iterations_, warmAfter_ = 1, every_ = 1;
  std::vector<PhaseFigures>& table_;
  PhaseFigures figures_;
  Clock::time_point began_;
};

// The descriptor listing once two consecutive readings agree and none vanished while being read: a
// connection or pipe closing at the instant of one reading is not part of the quiet set.
std::map<int, std::string> settledDescriptors(pid_t pid) {
  auto last = soak::openDescriptors(pid);
  for (auto end = Clock::now() + 3s; Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    auto next = soak::openDescriptors(pid);
    bool vanished = std::any_of(next.begin(), next.end(), [](const auto& e) { return e.second == "?"; });
    if (next == last && !vanished) return next;
    last = std::move(next);
  }
  return last;
}

void printDescriptors(const std::string& title, const std::map<int, std::string>& fds) {
  std::printf("%s (%zu):\n", title.c_str(), fds.size());
  for (const auto& [fd, target] : fds) std::printf("  %3d -> %s\n", fd, target.c_str());
}

// Descriptor targets with socket and pipe inode numbers removed, so that two listings compare by kind.
std::multiset<std::string> kinds(const std::map<int, std::string>& fds) {
  static const std::regex inode(R"(\[[0-9]+\])");
  std::multiset<std::string> out;
  for (const auto& [fd, target] : fds) out.insert(std::regex_replace(target, inode, "[]"));
  return out;
}

void printTable(const std::vector<PhaseFigures>& table) {
  std::printf("\n%-22s %6s %8s | %-29s | %-23s | %-23s\n", "phase", "steps", "s/step", "RSS KiB start/warm/max/end",
              "threads s/w/max/end", "fds s/w/max/end");
  for (const auto& f : table) {
    std::printf("%-22s %6d %8.3f | %6ld %6ld %6ld %6ld   | %4d %4d %4d %4d     | %4d %4d %4d %4d\n", f.name.c_str(),
                f.iterations, f.iterations > 0 ? f.seconds / f.iterations : 0.0, f.start.rssKiB, f.warm.rssKiB,
                f.max.rssKiB, f.end.rssKiB, f.start.threads, f.warm.threads, f.max.threads, f.end.threads, f.start.fds,
                f.warm.fds, f.max.fds, f.end.fds);
  }
  std::printf("allowances after warm-up: RSS +%ld KiB, threads +%d, fds +%d\n", kRssAllowanceKiB, kThreadAllowance,
              kFdAllowance);
}

template <typename Link>
void drain(const std::function<std::shared_ptr<Link>(std::chrono::milliseconds)>& next) {
  while (next(0ms)) {
  }
}

}  // namespace

int main() {
  const Counts counts = readCounts();
  gDeadline = Clock::now() + std::chrono::minutes(counts.minutes);
  const auto began = Clock::now();
  std::printf("soak: %d tunnel drops, %d stage-link drops (%d per start), %d silent kills of each link, %d jobs, %d start/stop "
              "cycles per mode, bound %d min\n",
              counts.tunnelDrops, counts.stageDrops, counts.stageDropsPerStart, counts.silentKills, counts.jobs, counts.cycles,
              counts.minutes);

  const fs::path devnetDir = testsupport::binDir().parent_path() / "devnet";
  // Read and closed before the provider starts: a program started without closing inherited descriptors
  // would otherwise hold this file open for the whole run and skew its descriptor count.
  auto data = fakes::loadDevnetData(devnetDir / "devnet.json");
  if (!data) die(data.error().message() + "; build tessaryn-devnet first");

  // The coordinator: the devnet's pins and downloads, an immediate stage assignment, and no scripts on the
  // links, so that each tunnel and stage link comes to this program to be checked and dropped.
  // It listens on a port of its own behind a fault proxy at the devnet's port, where the provider looks
  // for it, so that links can also be killed silently; the stage link's address names the proxy too.
  const uint16_t devnetPort = data->port;
  fakes::FakeCoordinator::Options options;
  auto started = fakes::FakeCoordinator::start(options);
  if (!started) die(started.error().message());
  auto& coord = **started;
  std::unique_ptr<testsupport::FaultProxy> path;
  try {
    path = std::make_unique<testsupport::FaultProxy>(coord.port(), devnetPort);
  } catch (const std::exception& e) {
    die(std::string(e.what()) + " (the devnet's port; is a devnet running?)");
  }
  coord.configure([&](fakes::CoordinatorSettings& s) {
    s.sharedModelSha256 = data->sharedModelSha256;
    s.stageSha256 = data->stageSha256;
    s.assignStage = 0;
    s.assignAfter = 0ms;
    s.stageCoordinatorUrl = "ws://127.0.0.1:" + std::to_string(devnetPort) + "/api/ai/shared";
  });
  for (const auto& [path, file] : data->downloads) {
    coord.on(path, [file](const fakes::Received& r) { return fakes::fileReply(r, file); });
  }
  auto nextTunnel = [&](std::chrono::milliseconds t) { return coord.waitTunnel(t); };
  auto nextStage = [&](std::chrono::milliseconds t) { return coord.waitStageLink(t); };

  testsupport::TempDir home;
  const std::vector<std::string>& extraEnv = data->environment;
  Provider provider(home.path(), extraEnv);
  gOnDeath = [&] {
    std::fprintf(stderr, "provider's last lines:\n%s", provider.tail().c_str());
    provider.stopProgram();
  };
  std::printf("provider pid %d, home %s\n", provider.pid(), home.path().c_str());
  provider.waitFor("the idle provider", [](const json& s) { return s.value("phase", "") == "Stopped"; }, 30s);
  std::this_thread::sleep_for(500ms);
  const auto idleFds = settledDescriptors(provider.pid());
  const auto idle = soak::sampleProcess(provider.pid());
  std::vector<PhaseFigures> table;

  // Start/stop cycles, one mode after the other; samples at the Stopped point.
  std::map<int, std::string> firstStopFds, sharingFds;
  const std::vector<std::string> modes = {"individual", "collective", "shared"};
  for (const auto& mode : modes) {
    PhaseRun phase("start/stop " + mode, provider.pid(), counts.cycles, table);
    for (int i = 1; i <= counts.cycles; ++i) {
      provider.startAndWait(mode);
      provider.stopAndWait();
      provider.expectNoChildren("after Stop of the " + mode + " mode");
      drain<fakes::TunnelLink>(nextTunnel);
      drain<fakes::StageLink>(nextStage);
      if (firstStopFds.empty()) firstStopFds = settledDescriptors(provider.pid());
      phase.stepDone(i);
    }
    phase.finish();
  }
  const auto afterCyclesFds = settledDescriptors(provider.pid());

  // Collective tunnel drops: each new tunnel must carry an RPC hello to the provider's server before the
  // coordinator side cuts it; the provider reconnects after its release wait (1 s after a working link).
  {
    drain<fakes::TunnelLink>(nextTunnel);
    provider.startAndWait("collective");
    PhaseRun phase("tunnel drops", provider.pid(), counts.tunnelDrops, table);
    for (int i = 1; i <= counts.tunnelDrops; ++i) {
      checkTime("dropping tunnels");
      auto link = coord.waitTunnel(30s);
      if (!link) die("no tunnel connection within 30 s after drop " + std::to_string(i - 1) + "\n" + provider.tail());
      auto hello = link->hello();
      if (!hello) die("tunnel " + std::to_string(i) + " carried no RPC hello: " + hello.error().message());
      if (i == 1) sharingFds = soak::openDescriptors(provider.pid());
      phase.stepDone(i);  // a working tunnel: the session's quiet point
      link->drop();
    }
    provider.stopAndWait();
    provider.expectNoChildren("after the tunnel drops");
    drain<fakes::TunnelLink>(nextTunnel);
    phase.finish();
  }

  // Stage-link drops: the stage worker's backoff (1 s, doubling to 15 s unless a link held 30 s) is the
  // release's and cannot be shortened from outside the program, so a few drops are made per Start.
  {
    drain<fakes::StageLink>(nextStage);
    PhaseRun phase("stage-link drops", provider.pid(), counts.stageDrops, table);
    int dropped = 0;
    while (dropped < counts.stageDrops) {
      provider.startAndWait("shared");
      for (int k = 0; k < counts.stageDropsPerStart && dropped < counts.stageDrops; ++k) {
        checkTime("dropping stage links");
        auto link = coord.waitStageLink(60s);
        if (!link) die("no stage link within 60 s after drop " + std::to_string(dropped) + "\n" + provider.tail());
        auto tokens = link->tokenize("soak");
        if (!tokens || !tokens->header.value("ok", false)) die("stage link " + std::to_string(dropped + 1) + " did not answer a request");
        link->drop();
        phase.stepDone(++dropped);
      }
      provider.stopAndWait();
      provider.expectNoChildren("after Stop of the shared mode");
      drain<fakes::StageLink>(nextStage);
    }
    phase.finish();
  }

  // Links killed silently: the path falls silent both ways with every connection left open, as when a
  // router forgets the flow or the PC sleeps. Each kill begins right after a heartbeat was answered and
  // lasts 40 s: past the release's silence limit of the links (35 s), within the 45 s for which its
  // reports may go unanswered, so the provider must end the dead link by itself (the coordinator sees it
  // close once the path carries again) and serve on a fresh one without an Error in between.
  const std::string heartbeat = "/api/ai/worker/heartbeat";
  auto killSilently = [&](const std::string& what) {
    const std::size_t beats = coord.requests(heartbeat).size();
    if (!coord.waitForRequests(heartbeat, beats + 1, 30s)) die("no heartbeat within 30 s before killing " + what);
    path->blackhole();
    for (auto end = Clock::now() + 40s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
      checkTime("killing " + what + " silently");
    }
    path->pass();
  };
  {
    drain<fakes::TunnelLink>(nextTunnel);
    provider.startAndWait("collective");
    PhaseRun phase("silent tunnel kills", provider.pid(), counts.silentKills, table);
    // A dial the provider gave up on during the silence reaches the coordinator when the path carries
    // again, already closed: the fresh link is the first that works.
    auto workingTunnel = [&] {
      for (auto end = Clock::now() + 60s; Clock::now() < end;) {
        auto next = coord.waitTunnel(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (next && next->hello()) return next;
      }
      return std::shared_ptr<fakes::TunnelLink>();
    };
    auto link = workingTunnel();
    for (int i = 1; i <= counts.silentKills; ++i) {
      if (!link) die("no working tunnel within 60 s after silent kill " + std::to_string(i - 1) + "\n" + provider.tail());
      provider.waitFor("sharing the GPU", [](const json& s) { return s.value("phase", "") == "Sharing GPU"; }, 60s);
      phase.stepDone(i);
      killSilently("the tunnel");
      if (!link->waitClosed(20s)) die("the provider kept the silent tunnel open (kill " + std::to_string(i) + ")\n" + provider.tail());
      link = workingTunnel();
    }
    provider.stopAndWait();
    provider.expectNoChildren("after the silent tunnel kills");
    drain<fakes::TunnelLink>(nextTunnel);
    phase.finish();
  }
  {
    drain<fakes::StageLink>(nextStage);
    provider.startAndWait("shared");
    PhaseRun phase("silent stage-link kills", provider.pid(), counts.silentKills, table);
    auto workingStageLink = [&] {
      for (auto end = Clock::now() + 60s; Clock::now() < end;) {
        auto next = coord.waitStageLink(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (!next) continue;
        auto tokens = next->tokenize("soak");
        if (tokens && tokens->header.value("ok", false)) return next;
      }
      return std::shared_ptr<fakes::StageLink>();
    };
    auto link = workingStageLink();
    for (int i = 1; i <= counts.silentKills; ++i) {
      if (!link) die("no stage link answering a request within 60 s after silent kill " + std::to_string(i - 1) + "\n" + provider.tail());
      provider.waitFor("sharing the model", [](const json& s) { return s.value("phase", "") == "Sharing model"; }, 60s);
      phase.stepDone(i);
      killSilently("the stage link");
      if (!link->waitClosed(20s)) die("the provider kept the silent stage link open (kill " + std::to_string(i) + ")\n" + provider.tail());
      link = workingStageLink();
    }
    provider.stopAndWait();
    provider.expectNoChildren("after the silent stage-link kills");
    drain<fakes::StageLink>(nextStage);
    phase.finish();
  }

  // Individual-mode jobs, a few queued at a time; each delivery is checked.
  {
    auto serving = provider.startAndWait("individual");
    const std::string model = serving.value("model", "");
    if (model.empty()) die("the serving status names no model: " + serving.dump());
    const std::string finishPath = "/api/ai/worker/finish";
    const std::size_t before = coord.requests(finishPath).size();
    PhaseRun phase("individual jobs", provider.pid(), counts.jobs, table);
    int offered = 0, done = 0;
    while (done < counts.jobs) {
      checkTime("running jobs");
      while (offered < counts.jobs && coord.pendingJobs(model) < 2) {
        coord.offerJob(fakes::FakeCoordinator::makeJob(model, "Soak job " + std::to_string(++offered) + ".", 8));
      }
      if (!coord.waitForRequests(finishPath, before + done + 1, 60s)) {
        die("job " + std::to_string(done + 1) + " was not delivered within 60 s\n" + provider.tail());
      }
      auto finishes = coord.requests(finishPath);
      for (std::size_t i = before + done; i < finishes.size() && done < counts.jobs; ++i) {
        auto body = finishes[i].json();
        if (body.contains("error") || body.value("answer", "").empty()) die("job failed: " + finishes[i].body);
        phase.stepDone(++done);
      }
    }
    provider.stopAndWait();
    provider.expectNoChildren("after the jobs");
    phase.finish();
  }

  std::this_thread::sleep_for(500ms);
  const auto endFds = settledDescriptors(provider.pid());
  const auto end = soak::sampleProcess(provider.pid());
  provider.expectNoChildren("at the end");

  auto violations = coord.violations();
  printTable(table);
  std::printf("provider before the first start: rss %ld KiB, threads %d, fds %d; at the end: rss %ld KiB, threads %d, fds %d\n",
              idle.rssKiB, idle.threads, idle.fds, end.rssKiB, end.threads, end.fds);
  printDescriptors("descriptors before the first start", idleFds);
  printDescriptors("descriptors after the first Stop", firstStopFds);
  printDescriptors("descriptors at the end", endFds);
  printDescriptors("descriptors while sharing the GPU with a working tunnel", sharingFds);
  bool fdsSettled = kinds(firstStopFds) == kinds(idleFds) && kinds(afterCyclesFds) == kinds(idleFds) &&
                    kinds(endFds) == kinds(idleFds);
  std::printf("descriptors after the first Stop, after the cycles and at the end are %s\n",
              fdsSettled ? "the same set as before the first start (no growth)" : "DIFFERENT from before the first start");
  std::printf("total %.0f s\n", std::chrono::duration<double>(Clock::now() - began).count());
  std::fflush(stdout);
  if (!violations.empty()) {
    std::string list;
    for (const auto& v : violations) list += "  " + v + "\n";
    die("the coordinator saw malformed requests:\n" + list);
  }
  if (!fdsSettled) die("the provider's quiet descriptors differ from those before the first start");
  provider.stopProgram();
  std::printf("SOAK PASSED\n");
  return 0;
}
