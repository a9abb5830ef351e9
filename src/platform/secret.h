#pragma once

// Protecting small secrets (the identity token) so that only the current user account can recover them.
//
// Contract and errors: below. Thread-safety: transformSecret may be called from several threads; the key
// file is created exclusively, so concurrent first uses agree on one key.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace platform {

enum class secretTransform { protect, unprotect };

// The bounds of data given to and returned by transformSecret.
inline constexpr std::size_t kSecretDataLimit = 16384;

// Protects `data` so that only the current user account can recover it, or recovers data protected
// that way. Input and output are 1 to 16,384 bytes ("Invalid protected data size" and "Invalid protected
// data result" otherwise).
//
// On Linux the protection is AES-256-GCM under a 32-byte key of the user's own, kept in a 0600 file in
// secretKeyDir() and created (exclusively) the first time something is protected. The protected form
// carries its nonce and tag; data protected under another key (another account, a lost key file) fails
// to unprotect. No error text ever contains the key.
//
// On Windows the protection is the system's data protection API (CryptProtectData without the
// local-machine flag, so bound to the current Windows account, and never showing a prompt); there is no
// key file.
//
// A key that is there but must not be used fails at once with an error that is(secretKeyUnusable()),
// whose text is a sentence for the user naming the file and what to do: a key file that is not a regular
// file (a FIFO, a device, a link, a folder), or a key file or key folder that other accounts may read or
// write (any group or other permission bit). Such a key is refused rather than repaired: it may already
// have been copied, which only the user can judge.
core::Result<std::string> transformSecret(std::string_view data, secretTransform how);

// The error of a key that is there but must not be used (above); never on Windows, which keeps no key
// file.
const core::Error& secretKeyUnusable();

#ifndef _WIN32
// The folder of the user's key: $XDG_CONFIG_HOME/tessaryn when that is an absolute path, else
// ~/.config/tessaryn.
core::Result<std::filesystem::path> secretKeyDir();
#endif

}  // namespace platform
