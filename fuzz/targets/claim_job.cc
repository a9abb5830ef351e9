// The job of a "claim" reply (the reply's "stats" member is the statistics target's input).
#include <nlohmann/json.hpp>

#include "provider/modes/individual/local_inference.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto value = nlohmann::json::parse(fuzzsupport::text(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  auto work = provider::jobFromJSON(value);
  if (!work) return 0;
  // Every decoded job can be answered: its result record is written from the job's own texts.
  provider::JobResult result;
  result.ID = work->ID;
  result.Lease = work->Lease;
  (void)result.json();
  return 0;
}
