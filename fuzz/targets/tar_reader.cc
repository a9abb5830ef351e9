// The tar reader, fed from memory in pieces of a size the input chooses (its first byte), so that every
// header, record and data boundary also falls inside a read. Whatever the stream, an entry yields exactly
// the bytes its header announced or the reading fails, and nothing outgrows the reader's bounds.
#include <cstdlib>
#include <cstring>
#include <string>

#include "provider/setup/tar_reader.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64 * 16;
  std::string_view stream = fuzzsupport::text(data + 1, size - 1);
  std::size_t at = 0;
  provider::TarReader tar(
      core::Context::background(),
      [&](char* buffer, std::size_t n) -> core::Result<std::size_t> {
        std::size_t step = std::min({n, piece, stream.size() - at});
        std::memcpy(buffer, stream.data() + at, step);
        at += step;
        return step;
      },
      "fuzz.tar");
  char buffer[700];
  for (;;) {
    auto entry = tar.next();
    if (!entry || !*entry) break;
    const provider::TarEntry& e = **entry;
    // Metadata larger than the bound never reaches an entry, and no entry announces more than the stream
    // could hold (pax sizes included: the data must then follow).
    if (e.name.size() > provider::kTarMetadataLimit || e.linkTarget.size() > provider::kTarMetadataLimit) std::abort();
    uint64_t got = 0;
    bool failed = false;
    for (;;) {
      auto n = tar.read(buffer, sizeof buffer);
      if (!n) {
        failed = true;
        break;
      }
      if (*n > sizeof buffer) std::abort();
      if (*n == 0) break;
      got += *n;
    }
    if (failed) return 0;
    bool link = e.type == provider::TarEntry::kind::symlink || e.type == provider::TarEntry::kind::hardlink;
    if (got != (link ? 0 : e.size)) std::abort();
  }
  (void)tar.finish();
  if (at > stream.size()) std::abort();
  return 0;
}
