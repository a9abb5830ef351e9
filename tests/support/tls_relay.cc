/*
 * Accepts TLS on a loopback port and passes the decrypted bytes to a plain backend port and back.
 * The constructor makes a key and certificate, builds the server context and starts an accept
 * thread, which gives each connection a relay thread. These threads share the closing flag and the
 * map of open sockets under one mutex. The destructor sets the flag, shuts the sockets down, and
 * joins the accept thread before the relays.
 */
#include "support/tls_relay.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <stdexcept>
#include <vector>

#include "net/tcp.h"
#include "platform/io.h"
#include "platform/socket.h"
#include "support/socket_io.h"

namespace testsupport {

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS relay: ") + what);
}

// The certificate stands as both issuer and subject, so the "hash" key identifier is computed from
// its own key; the public key must be set before this is called.
void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

// Frees the OpenSSL objects even when the relay's constructor throws halfway, as the free
// functions accept null.
struct TlsRelay::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TlsRelay::TlsRelay(uint16_t backendPort) : impl_(std::make_unique<Impl>()), backendPort_(backendPort) {
  // One self-signed certificate serves as both the authority and the server's certificate.
  impl_->key = EVP_EC_gen("P-256");
  require(impl_->key != nullptr, "key");
  impl_->cert = X509_new();
  X509* cert = impl_->cert;
  // X.509 counts versions from zero: 2 means version 3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, impl_->key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tessaryn test authority"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1");
  addExtension(cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  require(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "sign");

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  caPem_.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);

  impl_->ctx = SSL_CTX_new(TLS_server_method());
  require(impl_->ctx != nullptr, "context");
  require(SSL_CTX_use_certificate(impl_->ctx, cert) == 1, "certificate");
  require(SSL_CTX_use_PrivateKey(impl_->ctx, impl_->key) == 1, "private key");

  auto listener = net::listenLoopback(64);
  require(listener.has_value(), "listen");
  listener_ = std::move(listener->fd);
  port_ = listener->port;
  // Started last: the thread uses the listener and the TLS context at once.
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

TlsRelay::~TlsRelay() {
  std::map<uint64_t, std::jthread> connections;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // Shutting down wakes a relay blocked on the socket but leaves the descriptor open for that
    // relay to close.
    for (auto& [id, fd] : openFds_) platform::shutdownSocket(fd);
  }
  // Once the acceptor has ended, no connection can be added behind the swap below.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // The threads are joined outside the lock, since each relay takes mu_ before it ends and would
    // otherwise deadlock.
    connections.swap(connections_);
  }
  connections.clear();  // joins
}

std::string TlsRelay::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

bool TlsRelay::closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

void TlsRelay::acceptLoop() {
  for (uint64_t id = 0;;) {
    // Waits a slice at a time, so that closing is noticed on every system.
    platform::UniqueFd fd = acceptWithin(listener_.get(), kSlice);
    std::lock_guard lock(mu_);
    // Checked under the lock that registers the socket: a connection is either in openFds_ when
    // the destructor walks it or dropped here.
    if (closing_) return;
    if (!fd.valid()) continue;
    openFds_[id] = fd.get();
    connections_[id] = std::jthread([this, fd = fd.release(), id] { relay(platform::UniqueFd(fd), id); });
    ++id;
  }
}

void TlsRelay::relay(platform::UniqueFd client, uint64_t id) {
#ifndef _WIN32
  // A peer that hangs up makes writes fail with EPIPE; the signal that comes with it stays blocked on
  // this thread instead of ending the test program. (Windows has no such signal.)
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
#endif
  SSL* ssl = SSL_new(impl_->ctx);
  // OpenSSL takes a socket as an int on every system; Windows socket values fit.
  SSL_set_fd(ssl, static_cast<int>(client.get()));
  platform::UniqueFd backend;
  // The backend is dialled only after the handshake, so a client that refuses the certificate
  // never reaches it.
  if (SSL_accept(ssl) == 1) backend = dialLoopback(backendPort_);
  {
    std::lock_guard lock(mu_);
    // The top bit keeps both sockets of a connection apart in one map: connection 3 uses keys 3
    // and 2^63 + 3.
    if (backend.valid()) openFds_[id + (uint64_t{1} << 63)] = backend.get();
    // Closing began while the backend was dialled: it was not shut down with the rest.
    if (closing_ && backend.valid()) platform::shutdownSocket(backend.get());
  }
  if (backend.valid()) {
    std::vector<char> buffer(65536);
    while (!closing()) {
      // Bytes OpenSSL has already decrypted no longer make the socket readable, so they are read
      // without waiting.
      if (SSL_pending(ssl) == 0) {
        int ready = firstReadable({backend.get(), client.get()}, kSlice);
        if (ready < 0) continue;
        if (ready == 0) {
          auto n = platform::readSome(backend.get(), buffer);
          if (!n || *n == 0 || SSL_write(ssl, buffer.data(), static_cast<int>(*n)) <= 0) break;
          continue;
        }
      }
      int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0 || !platform::writeAll(backend.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  std::lock_guard lock(mu_);
  // Erased while both descriptors are still open, so the destructor cannot shut down a number the
  // system has given to another socket.
  openFds_.erase(id);
  openFds_.erase(id + (uint64_t{1} << 63));
}

}  // namespace testsupport
