// A whole model load in collective mode: the coordinator uploads every tensor of a model through the
// tunnel to the RPC server, announcing each by hash first, as the pinned runtime does.
//
//   build/bin/bench_relay_first_load
//
// The model is 1.1 GiB in tensors of the sizes a 7B model's layers have (16 MiB attention projections,
// 4 MiB key and value projections, 44 MiB feed-forward matrices, small norms, a 250 MiB embedding), all in
// the weight catalog. The RPC server is the fake ggml-rpc-server, the coordinator the fake coordinator in
// this process. Each round loads the model three times: through the tunnel without a cache, through the
// caching relay with an empty cache (the first load, which stores every tensor) and again (the second
// load, served from the cache).
// Goals: the first load with the cache reaches at least 0.8 of the speed without one, and the second load
// is at least twice as fast as the first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "fakes/coordinator/fake_coordinator.h"
#include "fakes/coordinator/tunnel_link.h"
#include "fakes/rpc_server/rpc_wire.h"
#include "provider/modes/collective/tunnel.h"
#include "support/rpc_server.h"
#include "support/temp_dir.h"
#include "weightcache/cache.h"

namespace {

namespace wire = fakes::rpc;
using Clock = std::chrono::steady_clock;

const std::string token(64, 'a');

struct Tensor {
  std::string name;
  std::string data;
  uint64_t fnv = 0;  // known to the coordinator beforehand, as the model's own tensor hashes are
};

// Distinct bytes per tensor, cheap to make: every 8-byte word is a step of a simple generator.
std::string pattern(std::size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + at, &x, 8);
  }
  return out;
}

std::vector<Tensor> model() {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  std::vector<Tensor> tensors;
  uint64_t seed = 1;
  auto add = [&](std::string name, std::size_t size) {
    std::string data = pattern(size, seed++);
    uint64_t fnv = wire::fnv64(data);
    tensors.push_back({std::move(name), std::move(data), fnv});
  };
  add("token_embd.weight", 250 * MiB);
  for (int layer = 0; layer < 5; ++layer) {
    std::string blk = "blk." + std::to_string(layer) + ".";
    add(blk + "attn_norm.weight", 16 * 1024);
    add(blk + "attn_q.weight", 16 * MiB);
    add(blk + "attn_k.weight", 4 * MiB);
    add(blk + "attn_v.weight", 4 * MiB);
    add(blk + "attn_output.weight", 16 * MiB);
    add(blk + "ffn_norm.weight", 16 * 1024);
    add(blk + "ffn_gate.weight", 44 * MiB);
    add(blk + "ffn_up.weight", 44 * MiB);
    add(blk + "ffn_down.weight", 44 * MiB);
  }
  return tensors;
}

std::string fnvHex(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

weightcache::Model catalogModel(const std::vector<Tensor>& tensors) {
  weightcache::Model m{std::string(64, 'c'), 0, {}};
  for (const auto& t : tensors) {
    m.Entries.push_back({t.name, static_cast<int64_t>(t.data.size()), core::sha256Hex(t.data), fnvHex(t.fnv)});
    m.Size += static_cast<int64_t>(t.data.size());
  }
  return m;
}

// Loads the model through one tunnel connection; the wall time from the handshake to the reply that
// follows the last tensor.
double load(fakes::FakeCoordinator& coord, uint16_t port, weightcache::Cache* cache, const std::vector<Tensor>& tensors,
            uint64_t totalBytes) {
  auto scope = core::withCancel(core::Context::background());
  std::jthread provider([&] {
    (void)provider::tunnel(scope.ctx, coord.wsOrigin() + "/api/ai/worker/tunnel", token,
                           "127.0.0.1:" + std::to_string(port), cache);
  });
  auto link = coord.waitTunnel(std::chrono::seconds(10));
  if (!link || !link->hello()) throw std::runtime_error("no tunnel");
  auto t0 = Clock::now();
  auto buffer = link->allocBuffer(0, totalBytes);
  if (!buffer) throw std::runtime_error(buffer.error().message());
  uint64_t at = 0;
  uint64_t id = 1;
  for (const auto& t : tensors) {
    auto tensor = wire::Tensor::bytes(id++, buffer->remote, buffer->base + at, static_cast<uint32_t>(t.data.size()), t.name);
    auto known = link->setTensorHash(tensor, 0, t.fnv);
    if (!known) throw std::runtime_error("upload of " + t.name + " failed");
    if (!*known) link->setTensor(tensor, 0, t.data);
    at += t.data.size();
  }
  // Every upload before this reply has reached the server.
  if (!link->deviceCount()) throw std::runtime_error("no reply after the load");
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  link->close();
  provider.join();
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_FirstLoadThroughRelay(benchmark::State& state) {
  const auto tensors = model();
  uint64_t totalBytes = 0;
  for (const auto& t : tensors) totalBytes += t.data.size();
  const std::vector<weightcache::Model> models{catalogModel(tensors)};
  auto rpc = testsupport::RpcServer::start({"TESSARYN_FAKE_RPC_MEMORY_MIB=15000,16384"});
  if (rpc.port == 0) return state.SkipWithError("the fake RPC server did not start");
  auto coord = fakes::FakeCoordinator::start();
  if (!coord) return state.SkipWithError(coord.error().message().c_str());
  (*coord)->addProvider(token, "0x" + std::string(40, '1'), "collective");

  std::vector<double> off, first, second, settle, onVsOff, speedUp;
  for (auto _ : state) {
    testsupport::TempDir tmp;
    auto cache = weightcache::Cache::open(tmp.path() / "weight-cache", int64_t{8} << 30, models);
    if (!cache || !*cache) return state.SkipWithError("cannot open the cache");
    double plain = load(**coord, rpc.port, nullptr, tensors, totalBytes);
    double cold = load(**coord, rpc.port, cache->get(), tensors, totalBytes);
    auto s0 = Clock::now();
    (*cache)->settleStores();
    settle.push_back(std::chrono::duration<double>(Clock::now() - s0).count());
    auto stats = (*cache)->snapshot();
    if (stats.WrittenBytes != totalBytes) return state.SkipWithError("the first load did not store every tensor");
    double warm = load(**coord, rpc.port, cache->get(), tensors, totalBytes);
    if ((*cache)->snapshot().AvoidedBytes != totalBytes) return state.SkipWithError("the second load missed the cache");
    off.push_back(plain);
    first.push_back(cold);
    second.push_back(warm);
    onVsOff.push_back(plain / cold);
    speedUp.push_back(cold / warm);
    state.SetIterationTime(cold);
  }
  const double GiB = static_cast<double>(totalBytes) / double(1 << 30);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes));
  state.counters["model_GiB"] = GiB;
  state.counters["off_s"] = median(off);
  state.counters["first_s"] = median(first);
  state.counters["second_s"] = median(second);
  state.counters["settle_after_first_s"] = median(settle);
  state.counters["ratio_first_vs_off"] = median(onVsOff);
  state.counters["second_speedup"] = median(speedUp);
  std::printf("\nloading a %.2f GiB model (%zu tensors) through the tunnel, medians of %zu rounds:\n", GiB,
              tensors.size(), off.size());
  std::printf("  without a cache              %6.2f s\n", median(off));
  std::printf("  first load, storing          %6.2f s  (%.2f of the speed without a cache; stores done %.2f s later)\n",
              median(first), median(onVsOff), median(settle));
  std::printf("  second load, from the cache  %6.2f s  (%.2f times as fast as the first)\n", median(second),
              median(speedUp));
}

BENCHMARK(BM_FirstLoadThroughRelay)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
