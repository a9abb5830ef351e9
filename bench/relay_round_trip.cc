// Small RPC requests and their replies through the collective tunnel, with the caching relay and without
// a cache, against the same requests sent straight to the RPC server.
//
//   build/bin/bench_relay_round_trip
//
// The RPC server is the fake ggml-rpc-server (build/bin/ggml-rpc-server), the coordinator the fake
// coordinator in this process. Goal: a request and its reply through the relay take at most 1 ms at the
// median on loopback, that is, no reply waits for a delayed acknowledgement (40 ms on Linux) between
// its parts.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "fakes/coordinator/fake_coordinator.h"
#include "fakes/coordinator/tunnel_link.h"
#include "fakes/rpc_server/rpc_wire.h"
#include "net/tcp.h"
#include "platform/io.h"
#include "provider/modes/collective/tunnel.h"
#include "support/rpc_server.h"
#include "support/temp_dir.h"
#include "support/test_tensors.h"
#include "weightcache/cache.h"

namespace {

namespace wire = fakes::rpc;
using Clock = std::chrono::steady_clock;

constexpr int roundTrips = 300;
const std::string token(64, 'a');

struct Figures {
  double medianMicros = 0;
  double p90Micros = 0;
};

// Times `roundTrip` `roundTrips` times, after a few unmeasured ones.
template <class Fn>
Figures measure(Fn roundTrip) {
  for (int i = 0; i < 5; ++i) roundTrip();
  std::vector<double> micros;
  for (int i = 0; i < roundTrips; ++i) {
    auto t0 = Clock::now();
    roundTrip();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 9 / 10]};
}

std::string readExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t got = 0; got < n;) {
    ssize_t r = recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) throw std::runtime_error("recv");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// One reply of `size` bytes to `command` on a plain connection to the server.
void directCall(int fd, uint8_t command, std::string_view payload, std::size_t size) {
  if (!platform::writeAll(fd, wire::commandFrame(command, payload))) throw std::runtime_error("send");
  if (wire::getU64(readExactly(fd, 8), 0) != size) throw std::runtime_error("unexpected reply size");
  readExactly(fd, size);
}

Figures direct(uint16_t port) {
  auto fd = net::dialTCP(core::Context::background(), "127.0.0.1", port, std::chrono::seconds(5));
  if (!fd) throw std::runtime_error(fd.error().message());
  directCall(fd->get(), wire::kHello, std::string(wire::kHelloRequestSize, '\0'), wire::kHelloReplySize);
  return measure([&] { directCall(fd->get(), wire::kDeviceCount, "", 4); });
}

// The same requests as the coordinator sends them, one message each, through one tunnel connection.
Figures tunnelled(fakes::FakeCoordinator& coord, uint16_t port, weightcache::Cache* cache) {
  auto scope = core::withCancel(core::Context::background());
  std::jthread provider([&] {
    (void)provider::tunnel(scope.ctx, coord.wsOrigin() + "/api/ai/worker/tunnel", token,
                           "127.0.0.1:" + std::to_string(port), cache);
  });
  auto link = coord.waitTunnel(std::chrono::seconds(10));
  if (!link || !link->hello()) throw std::runtime_error("no tunnel");
  Figures f = measure([&] {
    if (!link->deviceCount()) throw std::runtime_error("no reply through the tunnel");
  });
  link->close();
  provider.join();
  return f;
}

void BM_RoundTrips(benchmark::State& state) {
  auto rpc = testsupport::RpcServer::start({});
  if (rpc.port == 0) return state.SkipWithError("the fake RPC server did not start");
  auto coord = fakes::FakeCoordinator::start();
  if (!coord) return state.SkipWithError(coord.error().message().c_str());
  (*coord)->addProvider(token, "0x" + std::string(40, '1'), "collective");
  testsupport::TempDir tmp;
  auto cache = weightcache::Cache::open(tmp.path() / "weight-cache", int64_t{1} << 30, testsupport::testCatalog().Models);
  if (!cache || !*cache) return state.SkipWithError("cannot open the cache");

  Figures straight, plain, relayed;
  for (auto _ : state) {
    straight = direct(rpc.port);
    plain = tunnelled(**coord, rpc.port, nullptr);
    relayed = tunnelled(**coord, rpc.port, cache->get());
    state.SetIterationTime(relayed.medianMicros / 1e6);
  }
  state.counters["direct_median_us"] = straight.medianMicros;
  state.counters["tunnel_median_us"] = plain.medianMicros;
  state.counters["relay_median_us"] = relayed.medianMicros;
  std::printf("\nround trips of a small request (%d each), median and 90th percentile:\n", roundTrips);
  std::printf("  straight to the RPC server   %8.1f us  %8.1f us\n", straight.medianMicros, straight.p90Micros);
  std::printf("  tunnel without a cache       %8.1f us  %8.1f us\n", plain.medianMicros, plain.p90Micros);
  std::printf("  tunnel through the relay     %8.1f us  %8.1f us  (%.1f times straight)\n", relayed.medianMicros,
              relayed.p90Micros, relayed.medianMicros / straight.medianMicros);
  std::printf("  relay median at most 1 ms: %s\n", relayed.medianMicros <= 1000 ? "met" : "NOT MET");
}

BENCHMARK(BM_RoundTrips)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
