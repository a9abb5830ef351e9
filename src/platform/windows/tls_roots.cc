#include "platform/tls_roots.h"

#include "platform/windows/win.h"
// After the Windows headers, which it needs.
#include <wincrypt.h>
// OpenSSL's names X509_NAME and friends clash with wincrypt.h's macros; its headers come last.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef X509_CERT_PAIR
#undef PKCS7_ISSUER_AND_SERIAL
#undef OCSP_REQUEST
#undef OCSP_RESPONSE
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace platform {

core::Result<void> loadSystemRoots(x509_store_st* store) {
  // The system's trusted roots as the current user sees them (the machine's and the user's own).
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return core::fail("cannot open the system's root certificate store");
  int added = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(roots, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(roots, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    // A certificate the store already has (the same root listed twice) is not an error.
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  CertCloseStore(roots, 0);
  if (added == 0) return core::fail("the system's root certificate store holds no usable certificate");
  return {};
}

}  // namespace platform
