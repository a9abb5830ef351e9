// The coordinator's "rewards" reply, decoded onto a balance as the app keeps it.
#include "core/json_writer.h"
#include "provider/coordinator/rewards.h"
#include "provider/status/status.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  provider::RewardBalance balance;
  if (!provider::decodeRewardBalance(fuzzsupport::text(data, size), balance)) return 0;
  // What was accepted is shown on the page: writing it must not fail.
  core::JsonWriter w;
  provider::writeRewardBalance(w, balance);
  return 0;
}
