/*
 * Obtains the identity for the payout, publishes the payout, execution and model in the state,
 * then returns an error sentence. If the identity fails, the state stays untouched.
 */
#include "provider/app.h"
#include "provider/identity.h"

namespace provider {

core::Result<void> app::startResidentContribution(const core::Context&, const std::string& payout,
                                                  const std::string&) {
  auto id = ensureIdentity(dir(), payout);
  if (!id) return core::fail(id.error());
  withState([&](state& s) {
    s.Payout = id->payout;
    s.Execution = "shared";
    s.Model = "tessaryn-shared-qwen3-32b";
  });
  return core::fail("Shared-model contribution is not available in this build yet.");
}

}  // namespace provider
