// Carrying an RPC byte stream through the collective tunnel without a cache, against a plain loopback
// socket copy of the same bytes.
//
//   build/bin/bench_tunnel_throughput
//
// Goal: a 1 GiB tensor-data stream from the coordinator's WebSocket link to the local RPC server reaches
// at least half the throughput of the plain copy.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/context.h"
#include "platform/fd.h"
#include "provider/tunnel.h"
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

platform::UniqueFd listenLoopback(uint16_t& port) {
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd.get(), 1) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

void drain(int fd, uint64_t n) {
  std::string sink(ioChunk, '\0');
  while (n > 0) {
    ssize_t got = recv(fd, sink.data(), std::min<uint64_t>(n, sink.size()), 0);
    if (got <= 0) throw std::runtime_error("recv");
    n -= static_cast<uint64_t>(got);
  }
}

double bestPlain = 0, bestTunnel = 0;
void record(double& best, double s) {
  if (best == 0 || s < best) best = s;
}

void BM_PlainLoopbackCopy(benchmark::State& state) {
  for (auto _ : state) {
    uint16_t port = 0;
    auto listener = listenLoopback(port);
    platform::UniqueFd near(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(near.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    platform::UniqueFd far(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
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
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    record(bestPlain, s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamBytes));
}

// The coordinator's side: a WebSocket server that streams the bytes as 64 KiB binary messages, the way
// tensor uploads arrive.
void BM_TunnelWithoutCache(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/api/ai/worker/tunnel";
    uint16_t rpcPort = 0;
    auto rpcListener = listenLoopback(rpcPort);

    auto scope = core::withCancel(core::Context::background());
    std::jthread provider([&] {
      (void)provider::tunnel(scope.ctx, url, std::string(64, 'a'), "127.0.0.1:" + std::to_string(rpcPort), nullptr);
    });
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    ws.binary(true);
    ws.auto_fragment(false);  // one frame per message, as a streaming coordinator sends
    platform::UniqueFd rpc(accept4(rpcListener.get(), nullptr, nullptr, SOCK_CLOEXEC));

    auto t0 = Clock::now();
    std::jthread coordinator([&] {
      for (uint64_t left = streamBytes; left > 0; left -= ioChunk) ws.write(asio::buffer(pattern()));
    });
    drain(rpc.get(), streamBytes);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    coordinator.join();
    scope.cancel();
    provider.join();
    state.SetIterationTime(s);
    record(bestTunnel, s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamBytes));
}

BENCHMARK(BM_PlainLoopbackCopy)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelWithoutCache)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (bestPlain > 0 && bestTunnel > 0) {
    double ratio = bestPlain / bestTunnel;
    std::printf("\nbest of each, 1 GiB streams:\n");
    std::printf("  plain loopback copy      %6.2f GiB/s\n", 1.0 / bestPlain);
    std::printf("  tunnel without a cache   %6.2f GiB/s  ratio %.2f of the plain copy (goal >= 0.50): %s\n",
                1.0 / bestTunnel, ratio, ratio >= 0.5 ? "met" : "NOT MET");
  }
  return 0;
}
