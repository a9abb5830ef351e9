/*
 * Generates a P-256 key, builds a certificate around it with OpenSSL and returns both as PEM text.
 * The names, validity, public key and extensions are all set before signing, because the signature
 * covers them.
 */
#include "fakes/coordinator/tls_identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace fakes {

namespace {

// The captureless lambda makes a stateless deleter type, so an Owned is built from the pointer
// alone.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

// Runs an OpenSSL writer that returns 1 on success; an empty string means failure. The text is
// copied out because the BIO owns the buffer and frees it on return.
std::string pem(auto write) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

core::Result<TlsIdentity> selfSignedIdentity() {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  Owned<X509, X509_free> cert(X509_new());
  if (!key || !cert) return core::fail("cannot create a TLS key");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting a day back keeps the certificate valid for a client whose clock runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  // Points into the certificate, which keeps ownership, so it isn't freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as befits one signed with its own key.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so ext still frees its own object.
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return core::fail("cannot build the TLS certificate");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return core::fail("cannot sign the TLS certificate");

  TlsIdentity id;
  id.certificatePem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  id.privateKeyPem = pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (id.certificatePem.empty() || id.privateKeyPem.empty()) return core::fail("cannot encode the TLS identity");
  return id;
}

}  // namespace fakes
