/*
 * Adds OpenSSL's default certificate locations to a store that the caller provides and keeps.
 */
#include "platform/tls_roots.h"

#include <openssl/x509_vfy.h>

namespace platform {

core::Result<void> loadSystemRoots(x509_store_st* store) {
  if (X509_STORE_set_default_paths(store) != 1) return core::fail("cannot load the system's root certificates");
  return {};
}

}  // namespace platform
