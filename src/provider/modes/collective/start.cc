/*
 * Prepares a contribution in collective mode, then runs the session with the identity and GPU that
 * this yielded; if preparation fails, its error is returned and no session starts.
 */
#include "provider/modes/collective/start.h"

#include "provider/modes/collective/session.h"
#include "provider/setup/contribution_start.h"

namespace provider {

core::Result<void> startCollective(const core::Context& ctx, StatusBoard& board, const std::string& payout,
                                   const std::string& device, int64_t cacheGiB) {
  auto start = prepareContribution(ctx, board, Mode::kCollective, payout, device);
  if (!start) return core::fail(start.error());
  return serveCollective(ctx, board, start->id, start->gpu.ID, cacheGiB);
}

}  // namespace provider
