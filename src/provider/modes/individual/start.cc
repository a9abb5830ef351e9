/*
 * Prepares the contribution first, then serves models with the identity and GPU which that step
 * returned, so a failed preparation ends the start before any model is tried.
 */
#include "provider/modes/individual/start.h"

#include "provider/modes/individual/local_session.h"
#include "provider/setup/contribution_start.h"

namespace provider {

core::Result<void> startIndividual(const core::Context& ctx, StatusBoard& board, const std::string& payout,
                                   const std::string& device) {
  auto start = prepareContribution(ctx, board, Mode::kIndividual, payout, device);
  if (!start) return core::fail(start.error());
  return serveLocalModels(ctx, board, start->id, start->gpu.ID);
}

}  // namespace provider
