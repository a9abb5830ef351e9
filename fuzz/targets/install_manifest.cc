// The manifest of the pinned base artifacts.
#include "provider/setup/manifest.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  (void)provider::decodeInstallManifest(fuzzsupport::text(data, size));
  return 0;
}
