#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "provider/app.h"
#include "provider/state.h"

namespace provider {

// Reads the members of `balance` from the JSON text of a "rewards" reply; members the reply leaves out
// keep their values, other members are ignored.
core::Result<void> decodeRewardBalance(std::string_view json, rewardBalance& balance);

// The rewards refresh of app::refreshRewards against the coordinator at `origin` (app::refreshRewards
// passes the compiled-in origin).
core::Result<void> refreshRewardsFrom(app& a, const core::Context& ctx, const std::string& origin);

}  // namespace provider
