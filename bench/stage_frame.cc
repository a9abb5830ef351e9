// Encoding and decoding a frame with a full 8 MiB payload, against one memcpy of the same bytes: the
// frame code may cost no more than about one extra copy (goal: EncodeDecode within 2x of Memcpy).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "residentclient/frame.h"

namespace {

using namespace residentclient;

const std::string& payload() {
  static const std::string p(kMaxPayloadBytes, '\x5a');
  return p;
}

void Memcpy8MiB(benchmark::State& state) {
  std::string dst(payload().size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), payload().data(), payload().size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(Memcpy8MiB);

void EncodeDecode8MiB(benchmark::State& state) {
  const Header header = {{"id", "n1"}, {"op", "forward"}, {"session", "s"}, {"position", 0}, {"count", 409}};
  for (auto _ : state) {
    auto bytes = encodeFrame(header, payload());
    auto frame = decodeFrame(std::move(*bytes));
    if (!frame || frame->Payload.size() != payload().size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(frame->Payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(EncodeDecode8MiB);

}  // namespace

BENCHMARK_MAIN();
