// The body of a control-panel POST: its first JSON value, and the contribution mode chosen from it.
#include "provider/app/control_api.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto request = provider::decodeControlRequest(fuzzsupport::text(data, size));
  if (request) (void)provider::contributionMode(request->mode, request->shared);
  return 0;
}
