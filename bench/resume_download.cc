// A resumed shared-model download over loopback: fetchResidentArtifact (re-hashing the partial file,
// then fetching, hashing and writing the rest, then flushing it to disk and moving it into place)
// against `curl -C -` resuming the same partial file from the same server in the same run (goal: at
// least 80% of curl's speed).
//
// curl leaves its file in the page cache, while a verified file must be on the disk before it is moved
// into place, and over loopback the disk, not the network, sets the pace. So the benchmark reports
// three ratios: the fetch itself (until the last byte is written, which is all curl does), the whole
// call against curl, and the whole call against curl followed by `sync -d` on its file, which pays for
// the same flush.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "provider/modes/shared/stage_download.h"
#include "support/files.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kFileSize = int64_t{512} << 20;
constexpr int64_t kPartialSize = int64_t{64} << 20;

struct Setup {
  testsupport::TempDir dir;
  fs::path source = dir.path() / "served.gguf";
  std::string digest;
  testsupport::RangeFileServer files;
  std::unique_ptr<testsupport::LoopbackServer> server;

  Setup() {
    digest = testsupport::writePatternFile(source, kFileSize);
    files.addDiskFile("/stage.gguf", source);
    server = std::make_unique<testsupport::LoopbackServer>(files.handler());
  }

  std::string url() const { return server->origin() + "/stage.gguf"; }

  // A partial file holding the first kPartialSize bytes of the served file.
  void makePartial(const fs::path& path) const {
    fs::remove(path);
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    std::vector<char> buffer(kPartialSize);
    in.read(buffer.data(), kPartialSize);
    out.write(buffer.data(), kPartialSize);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ResumedDownloadVsCurl(benchmark::State& state) {
  static Setup setup;
  const fs::path dest = setup.dir.path() / "stage" / "stage-0.gguf";
  const fs::path curlOut = setup.dir.path() / "curl.gguf";
  const std::string curl = "curl -s --noproxy '*' -C - -o " + curlOut.string() + " " + setup.url();
  const std::string curlSynced = curl + " && sync -d " + curlOut.string();
  provider::Artifact pin{setup.url(), setup.digest, kFileSize};
  fs::create_directories(dest.parent_path());
  // The machine is shared, so the sides run in alternation and are compared two ways: the fastest run of
  // each, and the median of the ratios of runs made one after the other.
  double ours = 1e9, oursFetch = 1e9, theirs = 1e9, theirsSynced = 1e9;
  std::vector<double> fetchRatios, syncedRatios;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dest);
    setup.makePartial(dest.string() + ".part");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto lastByte = start;
    auto progress = [&](int64_t present) {
      if (present == kFileSize) lastByte = std::chrono::steady_clock::now();
    };
    const double whole = seconds([&] {
      auto result = provider::fetchResidentArtifact(core::Context::background(), dest, pin, progress);
      if (!result) state.SkipWithError(result.error().message().c_str());
    });
    const double fetch = std::chrono::duration<double>(lastByte - start).count();
    state.PauseTiming();
    setup.makePartial(curlOut);
    const double plain = seconds([&] {
      if (std::system(curl.c_str()) != 0) state.SkipWithError("curl failed");
    });
    setup.makePartial(curlOut);
    const double synced = seconds([&] {
      if (std::system(curlSynced.c_str()) != 0) state.SkipWithError("curl failed");
    });
    state.ResumeTiming();
    ours = std::min(ours, whole);
    oursFetch = std::min(oursFetch, fetch);
    theirs = std::min(theirs, plain);
    theirsSynced = std::min(theirsSynced, synced);
    fetchRatios.push_back(plain / fetch);
    syncedRatios.push_back(synced / whole);
  }
  const double mib = static_cast<double>(kFileSize - kPartialSize) / (1 << 20);
  state.counters["ours_MiBps"] = mib / ours;
  state.counters["curl_MiBps"] = mib / theirs;
  state.counters["fetch_ratio_vs_curl"] = theirs / oursFetch;
  state.counters["fetch_ratio_vs_curl_median"] = median(fetchRatios);
  state.counters["ratio_vs_curl"] = theirs / ours;
  state.counters["curl_synced_MiBps"] = mib / theirsSynced;
  state.counters["ratio_vs_curl_synced"] = theirsSynced / ours;
  state.counters["ratio_vs_curl_synced_median"] = median(syncedRatios);
}

}  // namespace

BENCHMARK(BM_ResumedDownloadVsCurl)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK_MAIN();
