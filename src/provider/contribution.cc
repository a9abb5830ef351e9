/*
 * Runs one contribution from identity to serving: it publishes the payout and execution mode,
 * installs what is needed, picks a device and hands over to the shared or individual serving loop.
 * The first failing step ends it with that step's error.
 */
#include "provider/app.h"
#include "provider/identity.h"
#include "provider/profiles.h"

namespace provider {

core::Result<void> app::startContribution(const core::Context& ctx, const std::string& payout,
                                          const std::string& requested, bool collective, int64_t cacheGiB) {
  auto id = ensureIdentity(dir(), payout);
  if (!id) return core::fail(id.error());
  withState([&](state& s) {
    s.Payout = id->payout;
    s.Execution = collective ? "collective" : "individual";
  });
  if (auto installedAll = install(ctx); !installedAll) return installedAll;
  auto devices = withState([](const state& s) { return s.Devices; });
  auto chosen = contributionDevice(devices ? *devices : std::vector<device>{}, requested, collective);
  if (!chosen) return core::fail(chosen.error());
  // A cancellation that arrived during the earlier steps ends the run before serving begins.
  if (auto err = ctx.err()) return core::fail(*err);
  if (collective) return serveShared(ctx, *id, chosen->ID, cacheGiB);
  return serve(ctx, *id, chosen->ID);
}

}  // namespace provider
