// One request through the native stage process to the fake stage runtime (tessaryn-stage, found beside
// this program), against a bare pipe echo round trip of the same bytes through `cat`:
//   - "p50_us": the median round trip of an empty request ("info"); goal under 200 us;
//   - "ratio_vs_pipe_echo": that median over the median echo of the request frame's bytes; goal ≤ 1.5;
//   - RequestRow: one row of 5,120 float32 values (a "forward" step on the final stage), for reference.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/containment.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "residentclient/config.h"
#include "residentclient/frame.h"
#include "residentclient/profiles.h"
#include "residentclient/native.h"
#include "support/temp_dir.h"

namespace {

using namespace residentclient;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::unique_ptr<NativeProcess> startStage(int index) {
  fs::path stage = testsupport::sourceDir() / "tests/fakes/stage_runtime/stages" /
                   ("stage-" + std::to_string(index) + ".json");
  Config config;
  config.Runtime = fs::absolute(testsupport::binDir() / "tessaryn-stage");
  config.Model = stage;
  config.Context = kPinnedContext;
  config.Slots = kPinnedSlots;
  config.Threads = kPinnedThreads;
  config.GPULayers = kPinnedGPULayers;
  auto proc = launchNativeWith(config, {}, std::chrono::seconds(30));
  return proc ? std::move(*proc) : nullptr;
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The median round trip of `bytes` written to `cat` and read back, over `rounds` rounds: what any
// exchange over a pair of pipes with another process costs at the least.
double pipeEchoMedian(std::string_view bytes, int rounds) {
  platform::ProcessSpec spec;
  spec.program = "/bin/cat";
  spec.in = platform::Stdio::pipe;
  spec.out = platform::Stdio::pipe;
  auto proc = platform::startProcess(spec);
  if (!proc) return 0;
  auto in = (*proc)->takeStdin();
  auto out = (*proc)->takeStdout();
  std::string back(bytes.size(), '\0');
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::write(in.get(), bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return 0;
      sent += static_cast<std::size_t>(n);
    }
    for (std::size_t got = 0; got < bytes.size();) {
      ssize_t n = ::read(out.get(), back.data() + got, back.size() - got);
      if (n <= 0) return 0;
      got += static_cast<std::size_t>(n);
    }
    samples.push_back(micros(Clock::now() - start));
  }
  return median(std::move(samples));
}

void RequestEmpty(benchmark::State& state) {
  auto proc = startStage(0);
  if (!proc) return state.SkipWithError("cannot start the fake stage runtime");
  const auto ctx = core::Context::background();
  const Header header{{"op", "info"}};
  std::vector<double> samples;
  std::size_t replyBytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto reply = proc->request(ctx, header, "");
    samples.push_back(micros(Clock::now() - start));
    if (!reply) return state.SkipWithError(reply.error().message().c_str());
    replyBytes = reply->Payload.size();
  }
  auto frame = encodeFrame(header, "");
  if (!frame) return state.SkipWithError("cannot encode the request frame");
  double p50 = median(std::move(samples));
  double echo = pipeEchoMedian(*frame, 2000);
  if (echo <= 0) return state.SkipWithError("cannot run the pipe echo baseline");
  state.counters["p50_us"] = p50;
  state.counters["pipe_echo_p50_us"] = echo;
  state.counters["ratio_vs_pipe_echo"] = p50 / echo;
  state.counters["reply_payload_bytes"] = static_cast<double>(replyBytes);
}
BENCHMARK(RequestEmpty)->UseRealTime()->Iterations(5000);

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
      (void)proc->request(ctx, {{"op", "close"}, {"session", "bench"}}, "");
      (void)proc->request(ctx, {{"op", "open"}, {"session", "bench"}}, "");
      position = 0;
      state.ResumeTiming();
    }
    auto start = Clock::now();
    auto reply = proc->request(ctx, {{"op", "forward"}, {"session", "bench"}, {"position", position}, {"count", 1}}, row);
    samples.push_back(micros(Clock::now() - start));
    if (!reply) return state.SkipWithError(reply.error().message().c_str());
    ++position;
  }
  state.counters["p50_us"] = median(std::move(samples));
}
BENCHMARK(RequestRow)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The stage runtime starts inside the process cleanup job, and broken pipes are errors, as in the
  // provider.
  platform::ignoreBrokenPipes();
  auto closeJob = platform::protectChildren();
  if (!closeJob) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (*closeJob)();
  return 0;
}
