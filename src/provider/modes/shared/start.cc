/*
 * Runs the shared contribution as a strict sequence in which the first failure ends the start:
 * prepare the device and identity, enroll them for the pinned model, then hand both to
 * allocateStage, whose result becomes the caller's.
 */
#include "provider/modes/shared/start.h"

#include "provider/coordinator/registration.h"
#include "provider/setup/contribution_start.h"
#include "residentclient/profiles.h"

namespace provider {

core::Result<void> startShared(const core::Context& ctx, StatusBoard& board, const std::string& payout,
                                                  const std::string& preferred) {
  return startShared(ctx, board, payout, preferred, SharedPolicy{});
}

core::Result<void> startShared(const core::Context& ctx, StatusBoard& board, const std::string& payout,
                                                  const std::string& preferred, const SharedPolicy& policy) {
  // Set before preparation, so the board already names the model if a later step fails.
  board.withState([](State& s) { s.Model = kSharedModelAlias; });
  auto start = prepareContribution(ctx, board, Mode::kShared, payout, preferred);
  if (!start) return core::fail(start.error());
  Enrollment shared{kSharedModelAlias, residentclient::pinned().modelSHA256, std::string(modeName(Mode::kShared))};
  if (auto enrolled = enroll(ctx, board, start->gpu.Name, start->id, shared); !enrolled) return enrolled;
  return allocateStage(ctx, board, start->id, start->gpu, policy);
}

// The result is dropped because only the load matters here; startShared calls pinned() again for
// the digest it enrolls with.
void loadSharedRelease() { residentclient::pinned(); }

}  // namespace provider
