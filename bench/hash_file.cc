// Verifying a pinned file: fileMatches and residentFileMatches over a 1 GiB file against
// `openssl dgst -sha256` on the same file in the same run (goal: at least 90% of its speed), with the
// growth of the peak resident memory while hashing (goal: flat, a few MiB, whatever the file size).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "provider/setup/download.h"
#include "provider/modes/shared/stage_download.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kFileSize = int64_t{1} << 30;

struct HashedFile {
  testsupport::TempDir dir;
  fs::path path = dir.path() / "model.gguf";
  std::string digest;

  HashedFile() : digest(testsupport::writePatternFile(path, kFileSize, 1)) {}
};

HashedFile& file() {
  static HashedFile f;
  return f;
}

double seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void compare(benchmark::State& state, const std::function<bool()>& verify) {
  HashedFile& f = file();
  const std::string openssl = "openssl dgst -sha256 " + f.path.string() + " > /dev/null";
  // Both read from the page cache: the file was just written, and a first pass warms it further.
  if (std::system(openssl.c_str()) != 0) state.SkipWithError("openssl is not available");
  // The machine is shared: the fastest of several alternating runs of each side is the fair comparison.
  double ours = 1e9, theirs = 1e9;
  long rssBefore = peakRssKiB();
  for (auto _ : state) {
    bool ok = false;
    ours = std::min(ours, seconds([&] { ok = verify(); }));
    if (!ok) state.SkipWithError("the file did not verify");
    state.PauseTiming();
    theirs = std::min(theirs, seconds([&] { benchmark::DoNotOptimize(std::system(openssl.c_str())); }));
    state.ResumeTiming();
  }
  const double mib = static_cast<double>(kFileSize) / (1 << 20);
  state.counters["ours_MiBps"] = mib / ours;
  state.counters["openssl_MiBps"] = mib / theirs;
  state.counters["ratio_vs_openssl"] = theirs / ours;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakRssKiB() - rssBefore) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKiB()) / 1024;
}

void BM_FileMatches(benchmark::State& state) {
  HashedFile& f = file();
  compare(state, [&] { return provider::fileMatches(f.path, f.digest, kFileSize); });
}

void BM_ResidentFileMatches(benchmark::State& state) {
  HashedFile& f = file();
  compare(state, [&] { return provider::residentFileMatches(core::Context::background(), f.path, f.digest, kFileSize); });
}

}  // namespace

BENCHMARK(BM_FileMatches)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResidentFileMatches)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
