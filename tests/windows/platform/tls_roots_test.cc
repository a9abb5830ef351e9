#include "platform/tls_roots.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace platform {
namespace {

// The TLS clients' store gets the certificates of the system's "ROOT" store (under Wine, the ones Wine
// imported from the host), since OpenSSL's compiled-in folder does not exist on a user's PC.
TEST(WindowsTlsRoots, TheSystemRootStoreFillsAnOpenSSLStore) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  ASSERT_TRUE(store);
  ASSERT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 0);
  auto loaded = loadSystemRoots(store.get());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 10);
  EXPECT_TRUE(kCurlNativeRoots) << "libcurl reads the same store itself";
}

}  // namespace
}  // namespace platform
