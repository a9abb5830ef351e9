#include "provider/coordinator/stats.h"

#include <nlohmann/json.hpp>

#include "core/json_raw.h"
#include "core/json_reader.h"
#include "provider/coordinator/json_fields.h"

namespace provider {


using nlohmann::json;

core::Result<ProviderStats> decodeProviderStats(std::string_view text) {
  auto members = core::rawMembers(text);
  if (!members) return core::fail(members.error());
  ProviderStats s;
  for (const auto& [name, raw] : *members) {
    if (name == "contribution") {
      s.contribution = std::string(raw);
      continue;
    }
    if (name == "rewardActions") {
      s.rewardActions = std::string(raw);
      continue;
    }
    if (name == "collectiveCapacity") {
      s.collectiveCapacity = std::string(raw);
      continue;
    }
    if (name == "collective") {
      s.collective = std::string(raw);
      continue;
    }
    // Only members this record declares are decoded; others are skipped unread.
    auto read = [&raw](auto reader, auto& field) -> core::Result<void> {
      auto v = core::parseJSON(raw);
      if (!v) return core::fail(v.error());
      return reader(*v, field);
    };
    core::Result<void> r;
    if (name == "workerId") r = read(readString, s.workerId);
    else if (name == "model") r = read(readString, s.model);
    else if (name == "payout") r = read(readString, s.payout);
    else if (name == "network") r = read(readString, s.network);
    else if (name == "chainId") r = read(readInt, s.chainId);
    else if (name == "contract") r = read(readString, s.contract);
    else if (name == "paidEnabled") r = read(readBool, s.paidEnabled);
    else if (name == "priceWei") r = read(readString, s.priceWei);
    else if (name == "creditedWei") r = read(readString, s.creditedWei);
    else if (name == "pendingWei") r = read(readString, s.pendingWei);
    else if (name == "completed") r = read(readInt, s.completed);
    else if (name == "failed") r = read(readInt, s.failed);
    else if (name == "sponsored") r = read(readInt, s.sponsored);
    else if (name == "completionTokens") r = read(readInt, s.completionTokens);
    else if (name == "averageTokensPerSecond") r = read(readOptionalDouble, s.averageTokensPerSecond);
    else if (name == "accountingSince") r = read(readInt, s.accountingSince);
    else if (name == "updatedAt") r = read(readInt, s.updatedAt);
    if (!r) return core::fail("statistics member " + name + ": " + r.error().message());
  }
  return s;
}

core::Result<std::optional<ProviderStats>> decodeStatsMember(std::string_view text) {
  auto trimmed = text.substr(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
  if (trimmed.starts_with("null")) return std::optional<ProviderStats>();
  auto stats = decodeProviderStats(text);
  if (!stats) return core::fail(stats.error());
  return std::optional<ProviderStats>(std::move(*stats));
}

}  // namespace provider
