// The resident manifest of the shared model, checked against a coordinator origin. The input is
// "<origin>\n<manifest>"; without a line feed the origin is the release's own https one.
#include "residentclient/profiles.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto [origin, manifest] = fuzzsupport::splitOnce(fuzzsupport::text(data, size), '\n');
  if (manifest.empty()) {
    manifest = origin;
    origin = "https://tessaryn.example";
  }
  if (auto release = residentclient::parsePinnedRelease(manifest, origin)) {
    for (const auto& stage : release->stages) (void)stage.filename();
  }
  return 0;
}
