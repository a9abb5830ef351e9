/*
 * Encodes random bytes as hexadecimal text; if none can be had, it prints the cause to stderr and
 * exits with status 1.
 */
#include "provider/coordinator/token.h"

#include <cstdio>
#include <cstdlib>

#include "core/hex.h"
#include "core/random.h"

namespace provider {

std::string randomToken() {
  auto bytes = core::randomBytes(32);
  if (!bytes) {
    std::fprintf(stderr, "tessaryn-provider: %s\n", bytes.error().message().c_str());
    std::exit(1);
  }
  return core::hex(*bytes);
}

}  // namespace provider
