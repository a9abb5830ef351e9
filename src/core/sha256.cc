#include "core/sha256.h"

#include <cstdio>
#include <cstdlib>

#include "core/hex.h"

namespace core {

namespace {

// The hash cannot fail with valid arguments; a failure means a broken crypto library, and no digest
// from it could be trusted.
void check(int ok) {
  if (ok != 1) {
    std::fprintf(stderr, "SHA-256 from the crypto library failed\n");
    std::abort();
  }
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) check(0);
  reset();
}

void Sha256::update(std::string_view data) { check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size())); }

std::string Sha256::hexDigest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(ctx_.get(), out, &n));
  return hex(std::span<const uint8_t>(out, n));
}

void Sha256::reset() { check(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr)); }

std::string sha256Hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.hexDigest();
}

}  // namespace core
