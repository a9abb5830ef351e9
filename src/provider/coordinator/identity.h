#pragma once

// The provider identity on disk: a random bearer token bound to one payout address, kept in the data
// directory sealed for this user account (platform/secret.h), so that a restart keeps earning for the same
// address and a copied file is of no use to another account. The saved identity always wins: a start with
// another address is refused instead of registering a second worker, and a file that cannot be unlocked or
// decoded is reported and left in place for recovery, never overwritten.
//
// Errors: sentences for the user (the panel shows them), or "<op> <path>: <reason>" from the file system.
// Thread- and process-safe: the file is created exclusively, so starts racing each other end with one
// identity.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace provider {

// The provider identity: a random bearer token and the payout address, one per PC and user account.
struct Identity {
  int64_t version = 1;
  std::string token;
  std::string payout;
};

inline constexpr const char* kIdentityFile = "provider-identity.dat";

// Whether `address` is a usable payout address: "0x" and 40 hexadecimal digits, not the zero address.
bool validPayout(const std::string& address);

// The saved identity of the data directory `dir`, or none when there is no identity file. A file that
// cannot be unlocked or holds no valid identity is an error, and is left as it is.
core::Result<std::optional<Identity>> loadIdentity(const std::filesystem::path& dir);

// The identity to start with: the saved one (when `payout` is empty or the same address in any case),
// or a new one for `payout`, created once and saved protected for this user. Another process that saves
// an identity first wins; its identity is then used.
core::Result<Identity> ensureIdentity(const std::filesystem::path& dir, const std::string& payout);

// The same, calling `beforeCreate` after the load that found no identity and before the file is created,
// so that a test can play another process saving its identity in that gap.
core::Result<Identity> ensureIdentity(const std::filesystem::path& dir, const std::string& payout,
                                      const std::function<void()>& beforeCreate);

// ASCII case-insensitive equality, the comparison for payout addresses.
bool sameAddress(const std::string& a, const std::string& b);

}  // namespace provider
