// A cache hit of a 100 MiB tensor against reading the same file.
//
//   build/bin/bench_cache_hit
//
// A lookup reads the whole file and verifies its SHA-256 before handing it out; the relay then uploads it
// to the RPC server. The plain read is the floor both are measured against.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/loopback_streams.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/test_tensors.h"
#include "weightcache/relay.h"

namespace {

// 100 << 20 is 104,857,600 bytes. The type is signed 64-bit, so comparing with the unsigned
// WrittenBytes or adding to a frame length needs the casts below.
constexpr int64_t tensorBytes = int64_t{100} << 20;

// One stored 100 MiB catalog tensor, shared by the benchmarks.
struct Fixture {
  // Builds the tensor, stores it and fails early unless the cache really wrote it. The two hashes
  // serve different steps: the 64-bit FNV-1a of the data is what the client announces in its hash
  // frame, while the entry's SHA-256 names the file on disk.
  Fixture() {
    entry = testsupport::testEntry("bench.hit", tensorBytes);
    const std::string data = testsupport::testTensor(entry.Name, tensorBytes);
    hash = testsupport::fnv1a64(data);
    auto opened = weightcache::Cache::open(tmp.path() / "weight-cache", int64_t{1} << 30, {testsupport::testModel({entry})});
    // Two failures are told apart here: an error result, and a successful result that holds a null
    // cache.
    if (!opened || !*opened) throw std::runtime_error("cannot open the cache");
    cache = std::move(*opened);
    cache->store(entry, data);
    // The result of store is not looked at, so the written byte count is what proves that the
    // later lookups have a file to hit.
    if (cache->snapshot().WrittenBytes != static_cast<uint64_t>(tensorBytes)) throw std::runtime_error("not stored");
  }
  std::filesystem::path file() const { return tmp.path() / "weight-cache" / entry.SHA256; }

  // Declared before the cache, so it is destroyed after it and the directory outlives its user.
  testsupport::TempDir tmp;
  weightcache::Entry entry;
  uint64_t hash = 0;
  std::unique_ptr<weightcache::Cache> cache;
};

// Built on the first call, which each benchmark makes before its loop, so generating and storing
// the tensor stays out of the timings.
Fixture& fixture() {
  static Fixture f;
  return f;
}

double readFileSeconds = 0, lookupSeconds = 0, relayHitSeconds = 0;

// Zero means "not measured yet": times of 0.052 and then 0.048 leave 0.048. main relies on the
// same meaning to see which benchmarks ran.
void keepBest(double& best, double s) {
  if (best == 0 || s < best) best = s;
}

void BM_ReadFile100MiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    platform::UniqueFd fd(open(f.file().c_str(), O_RDONLY | O_CLOEXEC));
    std::string data(static_cast<std::size_t>(tensorBytes), '\0');
    if (!platform::readFull(fd.get(), data)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data.data());
    // The clock stops before the descriptor and the buffer are released, but it does include
    // allocating and zeroing the buffer.
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    keepBest(readFileSeconds, s);
  }
  state.SetBytesProcessed(state.iterations() * tensorBytes);
}

void BM_CacheLookup100MiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto data = f.cache->lookup(f.entry);
    if (!data) state.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(data);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    keepBest(lookupSeconds, s);
  }
  state.SetBytesProcessed(state.iterations() * tensorBytes);
}

// Least significant byte first, whatever the host order: 312 (0x138) becomes 38 01 and six zero
// bytes.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Sends one small frame, at most 321 bytes here, and takes a short send as a failure. MSG_NOSIGNAL
// turns a closed peer into an exception instead of a SIGPIPE that would end the process.
void exchange(int fd, std::string_view out) {
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    throw std::runtime_error("send");
  }
}

// The whole hit: the client's hash frame in, the tensor data frame out to the server, the reply back.
void BM_RelayHit100MiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    int c[2], s[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) {
      throw std::runtime_error("socketpair");
    }
    platform::UniqueFd client(c[0]), server(s[0]);
    platform::SocketStream clientSide{platform::UniqueFd(c[1])}, serverSide{platform::UniqueFd(s[1])};
    // Declared after the streams it borrows, so leaving the scope joins the thread before they are
    // destroyed.
    std::jthread relay([&] { (void)weightcache::relay(core::Context::background(), clientSide, serverSide, f.cache.get()); });
    // The handshake, done before the clock starts. A request is a command byte, an 8-byte length
    // and the payload, hence 9 + 24; a reply has no command byte, hence 8 + 28. Explicit string
    // lengths keep the zero bytes inside the literals.
    exchange(client.get(), std::string("\x0e", 1) + le64(24) + std::string(24, '\0'));
    benchsupport::drain(server.get(), 9 + 24);
    exchange(server.get(), le64(28) + std::string("\x04\x00\x03", 3) + std::string(25, '\0'));
    benchsupport::drain(client.get(), 8 + 28);

    auto t0 = std::chrono::steady_clock::now();
    // The payload of 312 bytes is a 304-byte tensor header plus the 8-byte hash.
    exchange(client.get(), std::string("\x07", 1) + le64(312) + std::string(304, '\x33') + le64(f.hash));
    benchsupport::drain(server.get(), 9 + 304 + static_cast<uint64_t>(tensorBytes));
    // The server end sends nothing after the handshake, so these 9 bytes, a length and one byte of
    // payload, come from the relay itself.
    benchsupport::drain(client.get(), 9);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    keepBest(relayHitSeconds, secs);
    // Ends both connections so that the relay sees them close and returns; otherwise joining its
    // thread at the end of the iteration could block.
    shutdown(client.get(), SHUT_RDWR);
    shutdown(server.get(), SHUT_RDWR);
  }
  state.SetBytesProcessed(state.iterations() * tensorBytes);
}

BENCHMARK(BM_ReadFile100MiB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheLookup100MiB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayHit100MiB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark left out by a filter keeps its time at zero, and the ratios would then be
  // meaningless.
  if (readFileSeconds > 0 && lookupSeconds > 0 && relayHitSeconds > 0) {
    std::printf("\nbest of each, 100 MiB tensor:\n");
    std::printf("  reading the file          %7.1f ms\n", readFileSeconds * 1000);
    std::printf("  cache lookup (verified)   %7.1f ms  (%.1fx the file read)\n", lookupSeconds * 1000,
                lookupSeconds / readFileSeconds);
    std::printf("  relay hit, upload to RPC  %7.1f ms  (%.1fx the file read)\n", relayHitSeconds * 1000,
                relayHitSeconds / readFileSeconds);
  }
  return 0;
}
