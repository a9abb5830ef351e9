/*
 * Takes a contribution from a payout address to an identity and a chosen device, putting both
 * identity and mode on the board before the install, so that they are already shown while it runs.
 */
#include "provider/setup/contribution_start.h"

#include <vector>

#include "provider/gpu/eligibility.h"
#include "provider/setup/install.h"

namespace provider {

core::Result<ContributionStart> prepareContribution(const core::Context& ctx, StatusBoard& board, Mode mode,
                                                    const std::string& payout, const std::string& requested) {
  auto id = ensureIdentity(board.dataDir(), payout);
  if (!id) return core::fail(id.error());
  board.withState([&](State& s) {
    s.Payout = id->payout;
    s.Execution = modeName(mode);
  });
  auto installed = mode == Mode::kShared ? installRuntime(ctx, board) : install(ctx, board);
  if (!installed) return core::fail(installed.error());
  // Read only after the install step, and an unset list counts as empty.
  auto devices = board.withState([](const State& s) { return s.Devices; });
  auto chosen = contributionDevice(devices ? *devices : std::vector<Device>{}, requested, mode != Mode::kIndividual);
  if (!chosen) return core::fail(chosen.error());
  // A Stop that came during the earlier steps wins over a finished result.
  if (auto err = ctx.err()) return core::fail(*err);
  return ContributionStart{std::move(*id), std::move(*chosen)};
}

}  // namespace provider
