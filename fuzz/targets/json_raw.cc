// The raw-member JSON reader that passes a peer's values through untouched, and the first-value reader
// every coordinator reply goes through. Each member's text is itself one whole JSON value.
#include <cstdlib>

#include "core/json_raw.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input = fuzzsupport::text(data, size);
  if (auto first = core::firstValue(input)) {
    auto again = core::firstValue(*first);
    if (!again || *again != *first) std::abort();
  }
  auto members = core::rawMembers(input);
  if (!members) return 0;
  for (const auto& [name, raw] : *members) {
    auto value = core::firstValue(raw);
    if (!value || *value != raw) std::abort();
  }
  return 0;
}
