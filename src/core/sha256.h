#pragma once

// SHA-256 over OpenSSL, as lowercase hex text (the form every digest is compared in). Errors: none.
// Thread-safety: one thread per Sha256 object; sha256Hex is a free function.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace core {

// A streaming SHA-256: data is added piece by piece, so files of any size are hashed in one buffer.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // The digest of everything added so far, as 64 lowercase hexadecimal digits. Ends the hash: call
  // reset() before adding data again.
  std::string hexDigest();
  // Starts over as if nothing had been added.
  void reset();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace core
