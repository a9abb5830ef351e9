// The coordinator's choice of stage in a "shared" reply, and its check against the pinned release.
#include "residentclient/profiles.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto assignment = residentclient::parseAssignment(fuzzsupport::text(data, size));
  if (!assignment) return 0;
  if (auto stage = residentclient::validateAssignment(*assignment)) {
    (void)stage->filename();
    (void)stage->url();
  }
  return 0;
}
