// Carrying an RPC byte stream through the collective tunnel without a cache, against a plain loopback
// socket copy of the same bytes, and against a plain two-hop proxy.
//
//   build/bin/bench_tunnel_throughput
//
// Goal (bench/goals.txt, judged by scripts/bench.sh): a 1 GiB tensor-data stream from the coordinator's
// WebSocket link to the local RPC server reaches at least 0.8 of the throughput of the plain copy made in
// the same run, as the median ratio of paired runs.
//
// The tunnel moves every byte through the kernel twice (in from the coordinator, out to the RPC server)
// where the plain copy moves it once, so on a machine whose cores the plain copy already keeps busy, the
// cores bound the tunnel, not its design. Two more figures tell which of the two holds it back:
// - ratio_cpu_bound: the ratio the tunnel would reach with its CPU time spread evenly over every core
//   and no time lost waiting;
// - ratio_vs_proxy: the tunnel against a plain proxy that copies between two loopback connections, the
//   cheapest carrier that copies at all. Near 1, the WebSocket layer and the tunnel's threads cost little
//   beyond the second hop itself.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_streams.h"
#include "core/context.h"
#include "net/tcp.h"
#include "platform/fd.h"
#include "provider/modes/collective/tunnel.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using benchsupport::Run;
using Clock = std::chrono::steady_clock;

constexpr uint64_t streamBytes = uint64_t{1} << 30;

// The stream from the coordinator's side of the tunnel to the local RPC server: a WebSocket server that
// sends it as 64 KiB binary messages, the way tensor uploads arrive.
Run tunnelWithoutCache() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/api/ai/worker/tunnel";
  auto rpcListener = net::listenLoopback();
  if (!rpcListener) throw std::runtime_error(rpcListener.error().message());

  auto scope = core::withCancel(core::Context::background());
  std::jthread provider([&] {
    (void)provider::tunnel(scope.ctx, url, std::string(64, 'a'), "127.0.0.1:" + std::to_string(rpcListener->port), nullptr);
  });
  websocket::stream<tcp::socket> ws(acceptor.accept());
  ws.accept();
  ws.binary(true);
  ws.auto_fragment(false);  // one frame per message, as a streaming coordinator sends
  platform::UniqueFd rpc(accept4(rpcListener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));

  double cpu0 = benchsupport::processCPUSeconds();
  auto t0 = Clock::now();
  std::jthread coordinator([&] {
    const auto message = asio::buffer(benchsupport::streamPattern().data(), benchsupport::kStreamChunk);
    for (uint64_t left = streamBytes; left > 0; left -= benchsupport::kStreamChunk) ws.write(message);
  });
  benchsupport::drain(rpc.get(), streamBytes);
  Run run{std::chrono::duration<double>(Clock::now() - t0).count(), benchsupport::processCPUSeconds() - cpu0};
  coordinator.join();
  scope.cancel();
  provider.join();
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The three run in turn, so that each tunnel run is judged against baselines made under the same load:
// this machine is shared, and a plain copy alone varies by half between runs.
void BM_TunnelAgainstPlainCopy(benchmark::State& state) {
  std::vector<double> plainWall, tunnelWall, plainCPU, proxyCPU, tunnelCPU, ratios, ceilings, againstProxy;
  const double cores = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    Run plain = benchsupport::plainLoopbackCopy(streamBytes);
    Run proxy = benchsupport::plainLoopbackProxy(streamBytes);
    Run tunnelled = tunnelWithoutCache();
    plainWall.push_back(plain.wall);
    tunnelWall.push_back(tunnelled.wall);
    plainCPU.push_back(plain.cpu);
    proxyCPU.push_back(proxy.cpu);
    tunnelCPU.push_back(tunnelled.cpu);
    ratios.push_back(plain.wall / tunnelled.wall);
    ceilings.push_back(plain.wall * cores / tunnelled.cpu);
    againstProxy.push_back(proxy.wall / tunnelled.wall);
    state.SetIterationTime(tunnelled.wall);
  }
  const double bestPlain = *std::min_element(plainWall.begin(), plainWall.end());
  const double bestTunnel = *std::min_element(tunnelWall.begin(), tunnelWall.end());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamBytes));
  state.counters["plain_GiBps"] = 1.0 / bestPlain;
  state.counters["tunnel_GiBps"] = 1.0 / bestTunnel;
  state.counters["ratio_best_of_each"] = bestPlain / bestTunnel;
  state.counters["ratio_median_paired"] = median(ratios);
  state.counters["ratio_cpu_bound"] = median(ceilings);
  state.counters["ratio_vs_proxy"] = median(againstProxy);
  state.counters["plain_cpu_s_per_GiB"] = median(plainCPU);
  state.counters["proxy_cpu_s_per_GiB"] = median(proxyCPU);
  state.counters["tunnel_cpu_s_per_GiB"] = median(tunnelCPU);
  std::printf("\nbest of each, 1 GiB streams:\n");
  std::printf("  plain loopback copy      %6.2f GiB/s\n", 1.0 / bestPlain);
  std::printf("  tunnel without a cache   %6.2f GiB/s  ratio %.2f of the plain copy\n", 1.0 / bestTunnel,
              bestPlain / bestTunnel);
  std::printf("medians of the paired runs:\n");
  std::printf("  tunnel against the plain copy  %.2f\n", median(ratios));
  std::printf("  tunnel against a plain proxy   %.2f\n", median(againstProxy));
  std::printf("  CPU time per GiB, every thread: plain copy %.2f s, plain proxy %.2f s, tunnel %.2f s\n",
              median(plainCPU), median(proxyCPU), median(tunnelCPU));
  std::printf("  the tunnel's CPU time on %.0f cores allows at most a ratio of %.2f\n", cores, median(ceilings));
}

BENCHMARK(BM_TunnelAgainstPlainCopy)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
