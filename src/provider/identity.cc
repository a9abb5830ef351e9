/*
 * Checks payout addresses and tells an absent identity file from one that is there or cannot be
 * examined.
 */
#include "provider/identity.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "provider/patterns.h"

namespace provider {

bool validPayout(const std::string& address) {
  if (!RE2::FullMatch(address, patterns().payout)) return false;
  // Starts after "0x", whose x would otherwise count as a nonzero digit.
  return std::any_of(address.begin() + 2, address.end(), [](char c) { return c != '0'; });
}

core::Result<std::optional<identity>> loadIdentity(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir / kIdentityFile, ec) && !ec) return std::optional<identity>();
  return core::fail("Saved provider identities cannot be read by this build yet.");
}

}  // namespace provider
