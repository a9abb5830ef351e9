#include "provider/app.h"
#include "provider/identity.h"

namespace provider {

core::Result<void> app::startContribution(const core::Context&, const std::string& payout, const std::string&,
                                          bool collective, int64_t) {
  auto id = ensureIdentity(dir(), payout);
  if (!id) return core::fail(id.error());
  withState([&](state& s) {
    s.Payout = id->payout;
    s.Execution = collective ? "collective" : "individual";
  });
  if (collective) return core::fail("Legacy RPC contribution is not available in this build yet.");
  return core::fail("Independent-model contribution is not available in this build yet.");
}

}  // namespace provider
