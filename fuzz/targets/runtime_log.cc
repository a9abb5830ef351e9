// The runtime's log as it is captured: the offload report and the weight buffers per device, read line
// by line from writes of any size.
#include <algorithm>

#include "provider/gpu/runtime_log.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 61;
  std::string_view out = fuzzsupport::text(data + 1, size - 1);
  provider::RuntimeLog log;
  while (!out.empty()) {
    std::size_t n = std::min(piece, out.size());
    (void)log.Write(out.substr(0, n));
    out.remove_prefix(n);
  }
  for (const char* device : {"Vulkan0", "Vulkan1"}) {
    (void)log.gpuReady(device);
    (void)log.summary(device);
  }
  (void)log.text();
  return 0;
}
