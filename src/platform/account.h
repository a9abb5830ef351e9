#pragma once

// The words texts for the user take for what only the operating system names: the account that owns the
// provider's identity and data folder, and what protects the identity. A Windows user knows "Windows
// account"; elsewhere the account is the user's own login, "user account".
//
// Contract: constants fixed at build time. Thread-safety: constants.

namespace platform {

#ifdef _WIN32
inline constexpr const char* kAccountName = "Windows account";
// What keeps a secret for the account (the system's data protection), as the subject of a sentence.
inline constexpr const char* kSecretKeeper = "Windows";
#else
inline constexpr const char* kAccountName = "user account";
inline constexpr const char* kSecretKeeper = "This system";
#endif

}  // namespace platform
