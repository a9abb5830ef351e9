/*
 * Wraps an OpenSSL digest context: the constructor starts the digest, update feeds it and hex
 * finishes it, so hex is called once, after the last update. A context that cannot be created or
 * started aborts the process, so the other methods can rely on one.
 */
#include "fakes/rpc_server/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "core/hex.h"

namespace fakes {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    std::fputs("SHA-256 is unavailable in this OpenSSL build\n", stderr);
    std::abort();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &n);
  return core::hex(std::span<const uint8_t>(digest, n));
}

std::string Sha256::of(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex();
}

}  // namespace fakes
