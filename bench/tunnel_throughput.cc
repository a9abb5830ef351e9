// Carrying an RPC byte stream through the collective tunnel without a cache, against a plain loopback
// socket copy of the same bytes.
//
//   build/bin/bench_tunnel_throughput
//
// Goal (bench/goals.txt, judged by scripts/bench.sh): a 1 GiB tensor-data stream from the coordinator's
// WebSocket link to the local RPC server reaches at least 0.8 of the throughput of the plain copy made in
// the same run, as the median ratio of paired runs.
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

#include "core/context.h"
#include "net/tcp.h"
#include "platform/fd.h"
#include "provider/modes/collective/tunnel.h"
#include "support/loopback.h"
#include "support/test_tensors.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr uint64_t streamBytes = uint64_t{1} << 30;
constexpr std::size_t ioChunk = 64 * 1024;

const std::string& pattern() {
  static const std::string p = testsupport::testTensor("bench.pattern", ioChunk);
  return p;
}

void drain(int fd, uint64_t n) {
  std::string sink(ioChunk, '\0');
  while (n > 0) {
    ssize_t got = recv(fd, sink.data(), std::min<uint64_t>(n, sink.size()), 0);
    if (got <= 0) throw std::runtime_error("recv");
    n -= static_cast<uint64_t>(got);
  }
}

// One 1 GiB stream through a plain loopback socket pair: a sender thread and a draining reader.
double plainLoopbackCopy() {
  auto [near, far] = testsupport::loopbackPair();
  auto t0 = Clock::now();
  std::jthread sender([&] {
    for (uint64_t left = streamBytes; left > 0; left -= ioChunk) {
      if (send(near.get(), pattern().data(), ioChunk, MSG_NOSIGNAL) != static_cast<ssize_t>(ioChunk)) {
        throw std::runtime_error("send");
      }
    }
  });
  drain(far.get(), streamBytes);
  sender.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same stream from the coordinator's side of the tunnel to the local RPC server: a WebSocket server
// that sends it as 64 KiB binary messages, the way tensor uploads arrive.
double tunnelWithoutCache() {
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

  auto t0 = Clock::now();
  std::jthread coordinator([&] {
    for (uint64_t left = streamBytes; left > 0; left -= ioChunk) ws.write(asio::buffer(pattern()));
  });
  drain(rpc.get(), streamBytes);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  coordinator.join();
  scope.cancel();
  provider.join();
  return s;
}

// The two run in alternation, so that each tunnel run is judged against a plain copy made under the same
// load: this machine is shared, and a plain copy alone varies by half between runs.
void BM_TunnelAgainstPlainCopy(benchmark::State& state) {
  std::vector<double> plain, tunnelled, ratios;
  for (auto _ : state) {
    plain.push_back(plainLoopbackCopy());
    tunnelled.push_back(tunnelWithoutCache());
    ratios.push_back(plain.back() / tunnelled.back());
    state.SetIterationTime(tunnelled.back());
  }
  std::sort(ratios.begin(), ratios.end());
  const double bestPlain = *std::min_element(plain.begin(), plain.end());
  const double bestTunnel = *std::min_element(tunnelled.begin(), tunnelled.end());
  const double median = ratios[ratios.size() / 2];
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamBytes));
  state.counters["plain_GiBps"] = 1.0 / bestPlain;
  state.counters["tunnel_GiBps"] = 1.0 / bestTunnel;
  state.counters["ratio_best_of_each"] = bestPlain / bestTunnel;
  state.counters["ratio_median_paired"] = median;
  std::printf("\nbest of each, 1 GiB streams:\n");
  std::printf("  plain loopback copy      %6.2f GiB/s\n", 1.0 / bestPlain);
  std::printf("  tunnel without a cache   %6.2f GiB/s  ratio %.2f of the plain copy\n", 1.0 / bestTunnel,
              bestPlain / bestTunnel);
  std::printf("  median ratio of the paired runs: %.2f\n", median);
}

BENCHMARK(BM_TunnelAgainstPlainCopy)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
