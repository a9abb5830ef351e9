// One request through the native stage process to the fake stage runtime (build/bin/tessaryn-stage):
// the median round trip in microseconds ("median_us"), with an empty payload ("info") and with one row
// of 5,120 float32 values (a "forward" step on the final stage). Goal for the empty one: under 100 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/containment.h"
#include "residentclient/native.h"

namespace {

using namespace residentclient;
namespace fs = std::filesystem;

fs::path fromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return fs::path(v != nullptr ? v : fallback);
}

std::unique_ptr<nativeProcess> startStage(int index) {
  fs::path stage = fromEnv("TESSARYN_SOURCE_DIR", ".") / "tests/fakes/stage_runtime/stages" /
                   ("stage-" + std::to_string(index) + ".json");
  auto proc = startNative(fs::absolute(fromEnv("TESSARYN_BIN_DIR", "build/bin") / "tessaryn-stage"),
                          {"--model", stage.string(), "--context", "512", "--slots", "2", "--threads", "2",
                           "--gpu-layers", "999"},
                          {}, std::chrono::seconds(30));
  return proc ? std::move(*proc) : nullptr;
}

void reportMedian(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
}

void RequestEmpty(benchmark::State& state) {
  auto proc = startStage(0);
  if (!proc) return state.SkipWithError("cannot start the fake stage runtime");
  const auto ctx = core::Context::background();
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto reply = proc->Request(ctx, {{"op", "info"}}, "");
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!reply) return state.SkipWithError(reply.error().message().c_str());
  }
  reportMedian(state, samples);
}
BENCHMARK(RequestEmpty)->UseRealTime();

void RequestRow(benchmark::State& state) {
  auto proc = startStage(1);
  if (!proc) return state.SkipWithError("cannot start the fake stage runtime");
  const auto ctx = core::Context::background();
  const std::string row(5120 * 4, '\0');
  std::vector<double> samples;
  int64_t position = 512;
  for (auto _ : state) {
    if (position == 512) {
      // A fresh session once the context is used up; not part of the measurement.
      state.PauseTiming();
      proc->Request(ctx, {{"op", "close"}, {"session", "bench"}}, "");
      proc->Request(ctx, {{"op", "open"}, {"session", "bench"}}, "");
      position = 0;
      state.ResumeTiming();
    }
    auto start = std::chrono::steady_clock::now();
    auto reply = proc->Request(ctx, {{"op", "forward"}, {"session", "bench"}, {"position", position}, {"count", 1}}, row);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!reply) return state.SkipWithError(reply.error().message().c_str());
    ++position;
  }
  reportMedian(state, samples);
}
BENCHMARK(RequestRow)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The stage runtime starts inside the process cleanup job, as in the provider.
  auto closeJob = platform::protectChildren();
  if (!closeJob) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (*closeJob)();
  return 0;
}
