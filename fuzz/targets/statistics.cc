// The coordinator's statistics record, as a whole record and as the "stats" member of a reply; what
// decodes is written for the page.
#include "core/json_writer.h"
#include "provider/coordinator/stats.h"
#include "provider/status/status.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input = fuzzsupport::text(data, size);
  if (auto stats = provider::decodeProviderStats(input)) {
    core::JsonWriter w;
    provider::writeProviderStats(w, *stats);
  }
  (void)provider::decodeStatsMember(input);
  return 0;
}
