// The header reader of stage frames: every number kept as its decimal text. A header that parses and
// serialises must parse back to the same value, and serialising that must give the same text.
#include <cstdlib>

#include "residentclient/header.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace residentclient;
  auto header = parseHeader(fuzzsupport::text(data, size));
  if (!header) return 0;
  (void)integer(*header, "payloadBytes", 0, INT64_MAX);
  (void)text(*header, "op");
  (void)truth(*header, "ok");
  auto written = serializeHeader(*header);
  if (!written) return 0;
  auto again = parseHeader(*written);
  if (!again || !(*again == *header)) std::abort();
  auto rewritten = serializeHeader(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
