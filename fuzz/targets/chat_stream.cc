// The chat event-stream reader. The body arrives in pieces of any size: the same bytes cut differently
// must give the same answer.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/context.h"
#include "inference/stream.h"
#include "support/fuzz_input.h"

namespace {

// Feeds `body` in pieces of `piece` bytes; the outcome's answer, or nothing when the stream failed.
std::optional<inference::StreamAnswer> readInPieces(std::string_view body, std::size_t piece) {
  auto ctx = core::Context::background();
  inference::StreamReader reader;
  while (!body.empty()) {
    std::size_t n = std::min(piece, body.size());
    auto step = reader.feed(ctx, body.substr(0, n));
    body.remove_prefix(n);
    if (!step) return std::nullopt;
    if (*step) return std::move(**step);
  }
  auto end = reader.end(ctx, false);
  if (!end) return std::nullopt;
  return std::move(*end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest is cut.
  std::size_t piece = 1 + data[0] % 17;
  std::string_view body = fuzzsupport::text(data + 1, size - 1);
  auto whole = readInPieces(body, body.size() + 1);
  auto cut = readInPieces(body, piece);
  if (whole.has_value() != cut.has_value()) std::abort();
  if (whole && (whole->answer != cut->answer || whole->completionTokens != cut->completionTokens)) std::abort();
  return 0;
}
