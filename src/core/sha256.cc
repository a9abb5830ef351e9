#include "core/sha256.h"

#include <openssl/sha.h>

#include <cstdint>

#include "core/hex.h"

namespace core {

std::string sha256Hex(std::string_view data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(std::span<const uint8_t>(digest, sizeof digest));
}

}  // namespace core
