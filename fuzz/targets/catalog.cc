// The public weights catalog, and the tensor index the relay builds from it.
#include "support/fuzz_input.h"
#include "weightcache/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto catalog = weightcache::parseCatalog(fuzzsupport::text(data, size));
  if (catalog) (void)weightcache::indexCatalog(*catalog);
  return 0;
}
