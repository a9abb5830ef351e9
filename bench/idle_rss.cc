// The resident memory of the provider (tessaryn-provider, found beside this program) once it has started
// and sits idle with its control panel open: "idle_rss_MB"; goal under 30 MB.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

// VmRSS of process `pid` in KiB, or -1.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void IdleProvider(benchmark::State& state) {
  testsupport::TempDir home;
  platform::ProcessSpec spec;
  spec.program = testsupport::binDir() / "tessaryn-provider";
  spec.environment = std::vector<std::string>{"HOME=" + home.path().string(), "TESSARYN_NO_BROWSER=1",
                                              "PATH=/usr/bin:/bin"};
  spec.out = platform::Stdio::pipe;
  auto proc = platform::startProcess(spec);
  if (!proc) return state.SkipWithError(proc.error().message().c_str());
  auto out = (*proc)->takeStdout();
  for (int i = 0; i < 3; ++i) testsupport::readLine(out);  // the banner: start-up is over
  long kib = -1;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kib = residentKiB((*proc)->pid());
  }
  ::kill((*proc)->pid(), SIGINT);
  (*proc)->wait();
  if (kib < 0) return state.SkipWithError("cannot read the provider's resident memory");
  state.counters["idle_rss_MB"] = static_cast<double>(kib) / 1024;
}
BENCHMARK(IdleProvider)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
