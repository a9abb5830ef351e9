#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace provider {

// The provider identity: a random bearer token and the payout address, one per PC and user account.
struct identity {
  int64_t version = 1;
  std::string token;
  std::string payout;
};

inline constexpr const char* kIdentityFile = "provider-identity.dat";

// Whether `address` is a usable payout address: "0x" and 40 hexadecimal digits, not the zero address.
bool validPayout(const std::string& address);

// The saved identity of the data directory `dir`, or none when there is no identity file.
core::Result<std::optional<identity>> loadIdentity(const std::filesystem::path& dir);

}  // namespace provider
