#pragma once

// The collective mode's entry: the llama.cpp RPC server behind a tunnel to the coordinator, with an
// optional verified tensor cache of `cacheGiB` GiB (0 for none). Returns when the session ends: the
// context's error after Stop, or the error that ended it. Runs on the operation's thread; reports through
// `board`.

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "provider/status/status_board.h"

namespace provider {

core::Result<void> startCollective(const core::Context& ctx, StatusBoard& board, const std::string& payout,
                                   const std::string& device, int64_t cacheGiB);

}  // namespace provider
