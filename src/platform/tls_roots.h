#pragma once

// The operating system's trusted root certificates for the TLS clients (the WebSocket client's OpenSSL
// context, libcurl), which use OpenSSL on every system.
//
// Contract: loadSystemRoots adds the system's roots to an OpenSSL certificate store; it fails when none
// could be added. On Linux these are OpenSSL's default locations (the distribution's bundle). On Windows
// OpenSSL's compiled-in folder does not exist on a user's PC, so they are the certificates of the
// system's "ROOT" store, read through the CryptoAPI. kCurlNativeRoots says whether libcurl must be told
// to read the system's store itself (CURLSSLOPT_NATIVE_CA) for the same reason.
// Thread-safety: loadSystemRoots may be called from any thread; the store is the caller's.

// OpenSSL's certificate store (X509_STORE), declared here so that this header needs no OpenSSL header.
struct x509_store_st;

#include "core/error.h"

namespace platform {

core::Result<void> loadSystemRoots(x509_store_st* store);

#ifdef _WIN32
inline constexpr bool kCurlNativeRoots = true;
#else
inline constexpr bool kCurlNativeRoots = false;
#endif

}  // namespace platform
