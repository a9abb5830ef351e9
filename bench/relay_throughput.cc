// Relaying tensor data through the caching relay against a plain loopback socket copy of the same bytes.
//
//   build/bin/bench_relay_throughput
//
// Goals: a 1 GiB tensor-data stream relayed with a cache miss that is not stored reaches at least half
// the throughput of the plain copy, at no more CPU time per GiB than a plain two-hop proxy; a 256 MiB
// tensor that is stored passes at least half as fast as the miss (the store runs beside the relay); the
// relay's peak memory stays at its read-ahead buffers, plus the tensors held for storing.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_streams.h"
#include "core/sha256.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_tensors.h"
#include "weightcache/relay.h"

namespace {

using benchsupport::drain;
using benchsupport::sendAll;
using benchsupport::sendStream;
using benchsupport::streamPattern;
using weightcache::rpc::tensorHeaderSize;
using Clock = std::chrono::steady_clock;

constexpr uint64_t streamBytes = uint64_t{1} << 30;
constexpr int64_t storedTensorBytes = int64_t{256} << 20;

std::string readExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) throw std::runtime_error("recv");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string frameHeader(uint8_t command, uint64_t size) { return std::string(1, static_cast<char>(command)) + le64(size); }

// The process's peak resident memory since `start`, above what was resident then.
class PeakMemory {
 public:
  void start() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current figure
    startKiB_ = field("VmRSS:");
  }
  double growthMiB() const { return static_cast<double>(field("VmHWM:") - startKiB_) / 1024.0; }

 private:
  static long field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
      if (key == name) {
        in >> value;
        return value;
      }
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
  }
  long startKiB_ = 0;
};

struct Figures {
  double bestSeconds = 0;
  double peakMiB = 0;
  std::vector<double> cpuSeconds;
  void record(double seconds, double peak, double cpu = 0) {
    if (bestSeconds == 0 || seconds < bestSeconds) bestSeconds = seconds;
    peakMiB = std::max(peakMiB, peak);
    cpuSeconds.push_back(cpu);
  }
  double medianCPU() const {
    auto v = cpuSeconds;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};
Figures plainCopy, plainProxy, relayMiss, relayStore;

void BM_PlainLoopbackCopy(benchmark::State& state) {
  for (auto _ : state) {
    double s = benchsupport::plainLoopbackCopy(streamBytes).wall;
    state.SetIterationTime(s);
    plainCopy.record(s, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamBytes));
}

// Two loopback hops with a thread copying between them: what a relay that only copies does.
void BM_PlainLoopbackProxy(benchmark::State& state) {
  for (auto _ : state) {
    auto run = benchsupport::plainLoopbackProxy(streamBytes);
    state.SetIterationTime(run.wall);
    plainProxy.record(run.wall, 0, run.cpu);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamBytes));
  state.counters["cpu_s_per_GiB"] = plainProxy.medianCPU();
}

// A relayed connection between a streaming client and a draining RPC server, past the handshake.
class RelayedConnection {
 public:
  explicit RelayedConnection(weightcache::Cache* cache) {
    auto clientPair = testsupport::loopbackPair(), serverPair = testsupport::loopbackPair();
    client = std::move(clientPair.dialled);
    server = std::move(serverPair.accepted);
    clientSide_ = std::make_unique<platform::SocketStream>(std::move(clientPair.accepted));
    serverSide_ = std::make_unique<platform::SocketStream>(std::move(serverPair.dialled));
    relay_ = std::jthread([this, cache] {
      (void)weightcache::relay(core::Context::background(), *clientSide_, *serverSide_, cache);
    });
    sendAll(client.get(), frameHeader(weightcache::rpc::hello, 24) + std::string(24, '\0'));
    readExactly(server.get(), 9 + 24);
    sendAll(server.get(), le64(28) + std::string("\x04\x00\x03", 3) + std::string(25, '\0'));
    readExactly(client.get(), 8 + 28);
  }
  ~RelayedConnection() {
    shutdown(client.get(), SHUT_RDWR);
    shutdown(server.get(), SHUT_RDWR);
  }

  // A tensor hash frame that the server answers with "send the data".
  void announce(const std::string& header, uint64_t hash) {
    sendAll(client.get(), frameHeader(weightcache::rpc::setTensorHash, 312) + header + le64(hash));
    readExactly(server.get(), 9 + 312);
    sendAll(server.get(), le64(1) + std::string(1, '\0'));
    readExactly(client.get(), 9);
  }

  platform::UniqueFd client, server;

 private:
  std::unique_ptr<platform::SocketStream> clientSide_, serverSide_;
  std::jthread relay_;
};

std::unique_ptr<weightcache::Cache> openCache(const std::filesystem::path& dir,
                                              const std::vector<weightcache::Model>& models) {
  auto cache = weightcache::Cache::open(dir, int64_t{8} << 30, models);
  if (!cache || !*cache) throw std::runtime_error("cannot open the cache");
  return std::move(*cache);
}

void BM_RelayMissNotStored(benchmark::State& state) {
  testsupport::TempDir tmp;
  auto cache = openCache(tmp.path() / "weight-cache", testsupport::testCatalog().Models);
  const std::string header(tensorHeaderSize, '\x11');
  PeakMemory peak;
  for (auto _ : state) {
    RelayedConnection c(cache.get());
    // Not a catalog tensor: announced, missed, and its data streams through without being kept.
    c.announce(header, 0x1234);
    peak.start();
    double cpu0 = benchsupport::processCPUSeconds();
    auto t0 = Clock::now();
    {
      std::jthread sender([&] {
        sendAll(c.client.get(), frameHeader(weightcache::rpc::setTensor, tensorHeaderSize + streamBytes) + header);
        sendStream(c.client.get(), streamBytes);
      });
      drain(c.server.get(), 9 + tensorHeaderSize + streamBytes);
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    relayMiss.record(s, peak.growthMiB(), benchsupport::processCPUSeconds() - cpu0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamBytes));
  state.counters["peak_MiB"] = relayMiss.peakMiB;
  // The stream is 1 GiB: CPU seconds per run are CPU seconds per GiB. Both ends of each hop are in this
  // process, as in the plain proxy's run.
  state.counters["cpu_s_per_GiB"] = relayMiss.medianCPU();
  state.counters["proxy_cpu_s_per_GiB"] = plainProxy.medianCPU();
}

// A 256 MiB catalog tensor missed, relayed and stored: copied once while it is forwarded, then hashed and
// written to disk beside the relay. The time runs to the relay's reading of the next command; the store's
// own end is reported apart (store_done_ms) and awaited before the next round.
void BM_RelayStore256MiB(benchmark::State& state) {
  testsupport::TempDir tmp;
  // The tensor is the miss path's stream pattern over and over, sent the same way, so that the pair of
  // figures differs only by the storing.
  std::string data;
  data.reserve(storedTensorBytes);
  while (data.size() < static_cast<std::size_t>(storedTensorBytes)) data += streamPattern();
  const uint64_t hash = testsupport::fnv1a64(data);
  char fnv[17];
  std::snprintf(fnv, sizeof fnv, "%016llx", static_cast<unsigned long long>(hash));
  const weightcache::Entry entry{"bench.stored", storedTensorBytes, core::sha256Hex(data), fnv};
  auto cache = openCache(tmp.path() / "weight-cache", {{std::string(64, 'c'), storedTensorBytes, {entry}}});
  const std::string header(tensorHeaderSize, '\x22');
  PeakMemory peak;
  std::vector<double> storeDone;
  for (auto _ : state) {
    std::filesystem::remove(tmp.path() / "weight-cache" / entry.SHA256);
    RelayedConnection c(cache.get());
    c.announce(header, hash);
    peak.start();
    auto t0 = Clock::now();
    std::jthread sender([&] {
      sendAll(c.client.get(), frameHeader(weightcache::rpc::setTensor, tensorHeaderSize + data.size()) + header);
      sendStream(c.client.get(), data.size());
      // The relay reads this command once the tensor has passed: its reply marks the end of the relay's part.
      sendAll(c.client.get(), frameHeader(1, 0));
    });
    drain(c.server.get(), 9 + tensorHeaderSize + data.size());
    readExactly(c.server.get(), 9);
    sendAll(c.server.get(), le64(0));
    readExactly(c.client.get(), 8);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    cache->settleStores();
    storeDone.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    state.SetIterationTime(s);
    relayStore.record(s, peak.growthMiB());
  }
  if (cache->snapshot().WrittenBytes != state.iterations() * static_cast<uint64_t>(storedTensorBytes)) {
    state.SkipWithError("the tensor was not stored");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["peak_MiB"] = relayStore.peakMiB;
  std::sort(storeDone.begin(), storeDone.end());
  state.counters["store_done_ms"] = storeDone.empty() ? 0 : storeDone.front() * 1000;
  // Throughputs in GiB/s; the miss ran before this benchmark in the same run.
  double storeGiBps = storedTensorBytes / double(1 << 30) / relayStore.bestSeconds;
  double missGiBps = relayMiss.bestSeconds > 0 ? 1.0 / relayMiss.bestSeconds : 0;
  state.counters["store_GiBps"] = storeGiBps;
  state.counters["miss_GiBps"] = missGiBps;
  state.counters["ratio_vs_miss"] = missGiBps > 0 ? storeGiBps / missGiBps : 0;
}

BENCHMARK(BM_PlainLoopbackCopy)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoopbackProxy)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayMissNotStored)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayStore256MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

double gibPerSecond(const Figures& f) { return f.bestSeconds > 0 ? 1.0 / f.bestSeconds : 0; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (plainCopy.bestSeconds == 0 || relayMiss.bestSeconds == 0) return 0;

  // Read-ahead buffers and the reply buffer, with room for thread stacks and allocator slack.
  const double streamingBound = (4 + 1) * 64.0 / 1024 + 8;
  // One tensor is stored at a time here: its copy is all the store may add.
  const double storingBound = streamingBound + storedTensorBytes / double(1 << 20);
  double ratio = plainCopy.bestSeconds / relayMiss.bestSeconds;
  std::printf("\nbest of each, 1 GiB streams:\n");
  std::printf("  plain loopback copy     %6.2f GiB/s\n", gibPerSecond(plainCopy));
  std::printf("  plain loopback proxy    %6.2f GiB/s  (two hops, for comparison)\n", gibPerSecond(plainProxy));
  std::printf("  relay, miss not stored  %6.2f GiB/s  ratio %.2f of the plain copy (goal >= 0.50): %s\n",
              gibPerSecond(relayMiss), ratio, ratio >= 0.5 ? "met" : "NOT MET");
  std::printf("  relay peak memory growth while streaming: %.1f MiB (bound %.1f MiB): %s\n", relayMiss.peakMiB,
              streamingBound, relayMiss.peakMiB <= streamingBound ? "met" : "NOT MET");
  if (relayStore.bestSeconds > 0) {
    std::printf("  relay storing a 256 MiB tensor: %.0f ms, peak memory growth %.1f MiB (bound %.1f MiB): %s\n",
                relayStore.bestSeconds * 1000, relayStore.peakMiB, storingBound,
                relayStore.peakMiB <= storingBound ? "met" : "NOT MET");
  }
  return 0;
}
