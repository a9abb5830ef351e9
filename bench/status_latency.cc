// The control panel's status route under a steady load of 100 requests per second, each on a connection
// of its own (the worst case of a page that polls: nothing reused), served by the provider's own server,
// handler and limits in this process.
//   - "p50_ms", "p99_ms": the round-trip latency percentiles of one request, connect to last byte;
//   - goal: p99 under 2 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/panel_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::getStatus;
using benchsupport::percentile;

void StatusAt100PerSecond(benchmark::State& state) {
  std::unique_ptr<benchsupport::PanelServer> panel;
  try {
    panel = std::make_unique<benchsupport::PanelServer>();
  } catch (const std::runtime_error& e) {
    return state.SkipWithError(e.what());
  }
  const uint16_t port = panel->port();
  const std::string& request = panel->statusRequest();

  constexpr auto kInterval = std::chrono::milliseconds(10);  // 100 per second
  std::vector<double> samples;
  auto next = Clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += kInterval;
    auto start = Clock::now();
    bool ok = getStatus(port, request);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!ok) return state.SkipWithError("the status route did not answer 200");
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(StatusAt100PerSecond)->UseRealTime()->Iterations(1500);

}  // namespace

BENCHMARK_MAIN();
