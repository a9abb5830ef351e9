/*
 * Fetches the withdrawal balance and publishes it for the panel. refreshRewards loads the saved
 * identity, lets decodeRewardBalance fill a local record from the reply, and puts the unavailable
 * record in its place unless trusted accepts it. The result goes to the board as a shared constant
 * record before any call error is returned, so the status is up to date even when the refresh
 * fails.
 */
#include "provider/coordinator/rewards.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "provider/coordinator/client.h"
#include "provider/coordinator/identity.h"
#include "provider/coordinator/json_members.h"
#include "provider/coordinator/network.h"

namespace provider {

namespace {

using nlohmann::json;

// A null element gives an action with default fields. The empty prefix means this level adds no
// wording of its own to a member's error.
core::Result<void> decodeAction(const json& value, RewardAction& action) {
  if (value.is_null()) return {};
  const MemberRule table[] = {
      {"label", stringMember(action.label)},
      {"to", stringMember(action.to)},
      {"data", stringMember(action.data)},
      {"value", stringMember(action.value)},
      {"availableWei", stringMember(action.availableWei)},
  };
  return decodeObjectMembers(value, table, "");
}

core::Result<void> decodeActions(const json& value, std::vector<RewardAction>& actions) {
  // Clearing first makes the member replace the list instead of adding to it. For [null,
  // {"label":"a"}] the result is two actions, the first with default fields.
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
  // The amount is tested for presence, not size, so a balance of "0" is accepted while a missing
  // one is not. The identity test must come before id->payout, which may not be read from an empty
  // optional.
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
  const MemberRule table[] = {
      {"status", stringMember(balance.status)},
      {"scope", stringMember(balance.scope)},
      {"payout", stringMember(balance.payout)},
      {"chainId", intMember(balance.chainId)},
      {"withdrawableWei", optionalStringMember(balance.withdrawableWei)},
      {"updatedAt", intMember(balance.updatedAt)},
      {"actions", valueMember([&balance](const json& v) { return decodeActions(v, balance.actions); })},
  };
  return decodeObjectMembers(value, table, "rewards reply member ");
}

core::Result<void> refreshRewards(const core::Context& ctx, StatusBoard& board) {
  auto saved = loadIdentity(board.dataDir());
  if (!saved) return core::fail(saved.error());
  RewardBalance balance = unavailable();
  // Stays a success when there is no saved identity: the unavailable record is then published and
  // no error is returned.
  core::Result<void> called;
  if (*saved) {
    called = api(ctx, board.origin(), (*saved)->token, "rewards", json::object(),
                 [&balance](std::string_view text) { return decodeRewardBalance(text, balance); });
  }
  // A reply can fill some fields and still fail, so the whole record is replaced and no amount or
  // action from it gets through.
  if (!called || !trusted(balance, *saved)) balance = unavailable();
  auto record = std::make_shared<const RewardBalance>(std::move(balance));
  board.withState([&](State& s) { s.RewardBalance = std::move(record); });
  if (!called) return core::fail("Current withdrawal balance is unavailable. Your earned total is unchanged.");
  return {};
}

}  // namespace provider
