#pragma once

// The withdrawal balance of the payout address, as the coordinator's "rewards" route reports it and the
// panel shows it. A reply is trusted only when it is about this provider's own payout address; anything
// else shows as unavailable rather than a wrong balance. Thread-safe.

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "provider/status/status_board.h"
#include "provider/status/status.h"

namespace provider {

// Reads the members of `balance` from the JSON text of a "rewards" reply; members the reply leaves out
// keep their values, other members are ignored.
core::Result<void> decodeRewardBalance(std::string_view json, RewardBalance& balance);

// Asks the board's coordinator for the saved identity's balance and publishes it as the status's reward
// balance (the unavailable record when there is no identity or the call fails). Errors: the identity
// cannot be read; the balance is unavailable (a sentence for the user).
core::Result<void> refreshRewards(const core::Context& ctx, StatusBoard& board);

}  // namespace provider
