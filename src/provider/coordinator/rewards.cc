#include "provider/coordinator/rewards.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "provider/coordinator/client.h"
#include "provider/coordinator/identity.h"
#include "provider/coordinator/json_fields.h"
#include "provider/coordinator/network.h"

namespace provider {

namespace {

using nlohmann::json;

core::Result<void> decodeAction(const json& value, RewardAction& action) {
  if (value.is_null()) return {};
  if (!value.is_object()) return core::fail("expected an object");
  for (const auto& [name, member] : value.items()) {
    core::Result<void> r;
    if (name == "label") r = readString(member, action.label);
    else if (name == "to") r = readString(member, action.to);
    else if (name == "data") r = readString(member, action.data);
    else if (name == "value") r = readString(member, action.value);
    else if (name == "availableWei") r = readString(member, action.availableWei);
    if (!r) return core::fail(name + ": " + r.error().message());
  }
  return {};
}

core::Result<void> decodeActions(const json& value, std::vector<RewardAction>& actions) {
  actions.clear();
  if (value.is_null()) return {};
  if (!value.is_array()) return core::fail("expected an array");
  for (const auto& element : value) {
    RewardAction action;
    if (auto r = decodeAction(element, action); !r) return r;
    actions.push_back(std::move(action));
  }
  return {};
}

// Only a balance the coordinator vouches for, for this identity on our chain, is shown as it came.
bool trusted(const RewardBalance& b, const std::optional<Identity>& id) {
  return b.status == "verified" && b.withdrawableWei.has_value() && id.has_value() && b.chainId == kChainID &&
         sameAddress(b.payout, id->payout);
}

RewardBalance unavailable() {
  RewardBalance b;
  b.status = "unavailable";
  return b;
}

}  // namespace

core::Result<void> decodeRewardBalance(std::string_view text, RewardBalance& balance) {
  auto parsed = core::parseJSON(text);
  if (!parsed) return core::fail(parsed.error());
  const json& value = *parsed;
  if (value.is_null()) return {};
  if (!value.is_object()) return core::fail("rewards reply is not a JSON object");
  for (const auto& [name, member] : value.items()) {
    core::Result<void> r;
    if (name == "status") r = readString(member, balance.status);
    else if (name == "scope") r = readString(member, balance.scope);
    else if (name == "payout") r = readString(member, balance.payout);
    else if (name == "chainId") r = readInt(member, balance.chainId);
    else if (name == "withdrawableWei") r = readOptionalString(member, balance.withdrawableWei);
    else if (name == "updatedAt") r = readInt(member, balance.updatedAt);
    else if (name == "actions") r = decodeActions(member, balance.actions);
    if (!r) return core::fail("rewards reply member " + name + ": " + r.error().message());
  }
  return {};
}

core::Result<void> refreshRewards(const core::Context& ctx, StatusBoard& board) {
  auto saved = loadIdentity(board.dataDir());
  if (!saved) return core::fail(saved.error());
  RewardBalance balance = unavailable();
  core::Result<void> called;
  if (*saved) {
    called = api(ctx, board.origin(), (*saved)->token, "rewards", json::object(),
                 [&balance](std::string_view text) { return decodeRewardBalance(text, balance); });
  }
  if (!called || !trusted(balance, *saved)) balance = unavailable();
  auto record = std::make_shared<const RewardBalance>(std::move(balance));
  board.withState([&](State& s) { s.RewardBalance = std::move(record); });
  if (!called) return core::fail("Current withdrawal balance is unavailable. Your earned total is unchanged.");
  return {};
}

}  // namespace provider
