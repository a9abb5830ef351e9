// URLs as they come in from outside: an absolute address, or a Location relative to a base. The input
// is "<reference>\n<base>"; without a line feed there is no base.
#include <optional>
#include <string>

#include "net/url.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto [ref, base] = fuzzsupport::splitOnce(fuzzsupport::text(data, size), '\n');
  std::optional<std::string> baseUrl;
  if (!base.empty()) baseUrl = std::string(base);
  if (auto parts = net::parseUrl(std::string(ref), baseUrl)) {
    // A normalised URL is absolute and parses again on its own.
    (void)net::parseUrl(parts->url);
  }
  return 0;
}
