/*
 * Decodes the coordinator's statistics record. decodeProviderStats maps member names to fields
 * through one table, decodeStatsMember adds the case of a null record, and statsMember wraps that
 * as a reader that other decoders can put in their own tables.
 */
#include "provider/coordinator/stats.h"

#include "provider/coordinator/json_members.h"

namespace provider {

core::Result<ProviderStats> decodeProviderStats(std::string_view text) {
  ProviderStats s;
  // The raw members pass through exactly as the coordinator wrote them; the others are decoded.
  const MemberRule table[] = {
      {"contribution", rawTextMember(s.contribution)},
      {"rewardActions", rawTextMember(s.rewardActions)},
      {"collectiveCapacity", rawTextMember(s.collectiveCapacity)},
      {"collective", rawTextMember(s.collective)},
      {"workerId", stringMember(s.workerId)},
      {"model", stringMember(s.model)},
      {"payout", stringMember(s.payout)},
      {"network", stringMember(s.network)},
      {"chainId", intMember(s.chainId)},
      {"contract", stringMember(s.contract)},
      {"paidEnabled", boolMember(s.paidEnabled)},
      {"priceWei", stringMember(s.priceWei)},
      {"creditedWei", stringMember(s.creditedWei)},
      {"pendingWei", stringMember(s.pendingWei)},
      {"completed", intMember(s.completed)},
      {"failed", intMember(s.failed)},
      {"sponsored", intMember(s.sponsored)},
      {"completionTokens", intMember(s.completionTokens)},
      {"averageTokensPerSecond", optionalDoubleMember(s.averageTokensPerSecond)},
      {"accountingSince", intMember(s.accountingSince)},
      {"updatedAt", intMember(s.updatedAt)},
  };
  // The table's readers write straight into the local record. It is returned only after the
  // decoding succeeds, so callers do not see a half-filled one.
  if (auto decoded = decodeMembers(text, table, "statistics member "); !decoded) return core::fail(decoded.error());
  return s;
}

core::Result<std::optional<ProviderStats>> decodeStatsMember(std::string_view text) {
  // For blank text the search gives npos, and substr would throw on it; the minimum turns that
  // into an empty rest. For "  null" the position is 2 and the rest is "null".
  auto trimmed = text.substr(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
  if (trimmed.starts_with("null")) return std::optional<ProviderStats>();
  auto stats = decodeProviderStats(text);
  if (!stats) return core::fail(stats.error());
  return std::optional<ProviderStats>(std::move(*stats));
}

// The reader keeps a reference, so `out` must outlive it. A null member resets `out` to none; an
// error leaves it unchanged.
MemberReader statsMember(std::optional<ProviderStats>& out) {
  return textMember([&out](std::string_view text) -> core::Result<void> {
    auto stats = decodeStatsMember(text);
    if (!stats) return core::fail(stats.error());
    out = std::move(*stats);
    return {};
  });
}

}  // namespace provider
