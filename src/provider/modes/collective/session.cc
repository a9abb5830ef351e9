/*
 * Runs one collective sharing session, from the first network check until the tunnel, the reports
 * or the RPC server ends it. The main function goes through a fixed order of gates: network, model
 * proof, device listing, registration, first capability report, RPC server, disk cache. A failure
 * at a gate returns at once, except that a cache which cannot be opened is only left out. After
 * that it hands three closures (connect, refresh, show) to maintainCollective, which times them.
 * They share the status board, the cache and the `serving` context, which the RPC server's exit
 * cancels so that both loops stop.
 */
#include "provider/modes/collective/session.h"

#include "provider/coordinator/stats.h"
#include "provider/gpu/detect.h"
#include "provider/gpu/runtime_process.h"
#include "provider/status/mode.h"
#include "provider/modes/individual/local_session.h"
#include "provider/status/phases.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sync.h"
#include "net/tcp.h"
#include "net/url.h"
#include "platform/containment.h"
#include "platform/fd.h"
#include "provider/coordinator/client.h"
#include "provider/gpu/devices.h"
#include "provider/coordinator/identity.h"
#include "provider/coordinator/json_members.h"
#include "provider/setup/manifest.h"
#include "provider/coordinator/network.h"
#include "provider/gpu/eligibility.h"
#include "provider/modes/individual/models.h"
#include "provider/gpu/capabilities.h"
#include "provider/coordinator/registration.h"
#include "provider/gpu/tools.h"
#include "weightcache/cache.h"
#include "weightcache/catalog.h"

namespace provider {

namespace {

constexpr auto kStatusLimit = std::chrono::seconds(15);
constexpr int64_t kGiB = int64_t{1} << 30;

// The network check: the coordinator must be the test network this release is for.
core::Result<void> checkNetwork(const core::Context& ctx, const std::string& origin) {
  auto status = readNetworkStatus(ctx, origin, kStatusLimit);
  // An unreachable coordinator keeps its reason reachable (it passes); a wrong network is final.
  if (!status) return core::fail(core::Error(kCollectiveNetworkRequired, status.error()));
  if (!status->expected()) return core::fail(kCollectiveNetworkRequired);
  return {};
}

// The members of a capability or heartbeat reply that the session uses; `accepted` only when asked for.
core::Result<void> readReply(std::string_view json, std::optional<ProviderStats>& stats, bool* accepted) {
  std::vector<MemberRule> table{{"stats", statsMember(stats), MemberErrors::kOwn}};
  // A heartbeat reply is read with `accepted` null, so only its statistics are looked at; a
  // capability reply needs both members.
  if (accepted != nullptr) table.push_back({"accepted", boolMember(*accepted), MemberErrors::kOwn});
  return decodeMembers(json, table, "");
}

// The RPC server's process, killed and waited for when the session ends, however it ends; `onExit` runs
// once it has ended (also after that kill).
core::Result<std::unique_ptr<RuntimeProcess>> startRPCServer(const core::Context& ctx, const std::filesystem::path& runtimeDir,
                                                        uint16_t port, const std::string& deviceID,
                                                        std::function<void()> onExit) {
  platform::ProcessSpec spec;
  spec.program = runtimeDir / kRpcServerExe;
  // The server listens on loopback only, so other machines cannot connect to it directly; work
  // reaches it through the tunnel, which is given the same port.
  spec.args = {"--host", "127.0.0.1", "--port", std::to_string(port), "--device", deviceID, "--threads", "2"};
  spec.environment = modelEnvironment(processEnvironment());
  auto started = platform::protectCommand(std::move(spec));
  if (!started) {
    // This one error keeps its identity so that callers can tell it apart; every other start
    // failure becomes the sentence for the user.
    if (started.error().is(platform::jobClosed())) return core::fail(started.error());
    return core::fail(kSharingRuntimeUnavailable);
  }
  (*started)->killWhenDone(ctx);
  return std::make_unique<RuntimeProcess>(std::move(*started), std::move(onExit));
}

// Proves readiness by connecting: the first accepted connection is dropped at once and counts as
// success. Each failed attempt is followed by a wait, the last one too, so 3 attempts mean up to 3
// dials and 3 waits before the failure. When the context ends during a wait, its error is returned
// instead.
core::Result<void> waitReady(const core::Context& ctx, uint16_t port, const CollectiveOptions& options) {
  for (int attempt = 0; attempt < options.readinessAttempts; ++attempt) {
    if (net::dialTCP(ctx, "127.0.0.1", port, options.readinessDial)) return {};
    if (!core::pause(ctx, options.readinessWait)) return core::fail(*ctx.err());
  }
  return core::fail(kSharingNotStarted);
}

// Closes the cache before freeing it, on every way out of the session. The close result is dropped
// because a deleter has nobody to report it to. A null handle never gets here, since unique_ptr
// skips its deleter then.
struct closeCache {
  void operator()(weightcache::Cache* cache) const {
    (void)weightcache::closeCache(cache);
    delete cache;
  }
};
using CacheHandle = std::unique_ptr<weightcache::Cache, closeCache>;

// The session's cache: none for a limit of 0, and none (with a console notice) when it cannot be opened,
// for example because another provider on this data directory holds it.
CacheHandle openCache(const std::filesystem::path& dir, int64_t cacheGiB, const std::vector<weightcache::Model>& models) {
  // The limit is passed in bytes: 20 GiB becomes 20 * 1073741824 = 21474836480.
  auto opened = weightcache::Cache::open(dir / "weight-cache", cacheGiB * kGiB, models);
  if (!opened) {
    std::printf("%s\n", kDiskCacheUnavailable);
    std::fflush(stdout);
    return nullptr;
  }
  // Ownership moves to the handle whose deleter also closes the cache.
  return CacheHandle(opened->release());
}

}  // namespace

// Copies the counters into a new constant record and swaps the pointer in, so a reader still
// holding the previous record sees a consistent set. `cache` is null when the session runs without
// one.
void publishCache(StatusBoard& board, const weightcache::Cache* cache) {
  const weightcache::Stats c = weightcache::snapshot(cache);
  auto snapshot = std::make_shared<const WeightCacheStatus>(WeightCacheStatus{
      .Enabled = c.Enabled,
      .LimitBytes = c.LimitBytes,
      .StoredBytes = c.StoredBytes,
      .Hits = c.Hits,
      .Misses = c.Misses,
      .AvoidedBytes = c.AvoidedBytes,
      .WrittenBytes = c.WrittenBytes,
      .WriteFailures = c.WriteFailures,
      .SkippedStores = c.SkippedStores,
  });
  board.withState([&](State& s) { s.WeightCache = std::move(snapshot); });
}

// Sends one report and tells two failures apart: a failed request returns its error with a prefix,
// while a reply that does not accept the device is a permanent error, which ends the session
// instead of being retried. The board's statistics change only after acceptance.
core::Result<void> sendCapabilities(const core::Context& ctx, StatusBoard& board, const Identity& id,
                                         const CapabilityReport& profile) {
  // Starts false, so a reply that does not say it accepts cannot pass as acceptance.
  bool accepted = false;
  std::optional<ProviderStats> stats;
  auto sent = api(ctx, board.origin(), id.token, "capabilities", profile.record,
                  [&](std::string_view json) { return readReply(json, stats, &accepted); });
  if (!sent) return core::fail(core::wrap("Collective GPU check: ", sent.error()));
  if (!accepted) return core::fail(makePermanentConnectionError(kCompatibilityNotAccepted));
  board.setStats(std::move(stats));
  return {};
}

core::Result<void> serveCollective(const core::Context& ctx, StatusBoard& board, const Identity& id, const std::string& deviceID,
                                    int64_t cacheGiB) {
  return serveCollective(ctx, board, id, deviceID, cacheGiB, CollectiveOptions{});
}

core::Result<void> serveCollective(const core::Context& ctx, StatusBoard& board, const Identity& id, const std::string& deviceID,
                                    int64_t cacheGiB, const CollectiveOptions& options) {
  if (auto checked = checkNetwork(ctx, board.origin()); !checked) return checked;

  // A device that fails the proof never reaches the registration below. `options.proof`, when set,
  // replaces the real model run.
  auto proved = options.proof ? options.proof(ctx, id, deviceID) : serveSmallestModel(ctx, board, id, deviceID, /*proofOnly=*/true);
  if (!proved) return proved;
  // Lists the devices again after the proof, because the report takes its memory reading from the
  // board's current listing.
  if (auto detected = detect(ctx, board); !detected) return detected;
  auto profile = capabilityReport(board, deviceID);
  if (!profile) return core::fail(profile.error());

  const LocalModel demo = localModels().back();
  if (auto enrolled = enroll(ctx, board, profile->name, id, {demo.Alias, demo.Pin.sha256, std::string(modeName(Mode::kCollective))});
      !enrolled) {
    return enrolled;
  }
  if (auto sent = sendCapabilities(ctx, board, id, *profile); !sent) return sent;
  // Staleness counts from the first accepted report, not from the end of start-up. With a
  // `staleAfter` of 45 s and 5 s spent on the steps below, 40 s remain when maintainCollective
  // begins.
  const core::Clock::time_point start = core::Clock::now();

  // A link the tunnel would refuse is refused before a server starts for it, with the tunnel's words.
  auto url = net::webSocketUrl(board.origin(), "/api/ai/worker/tunnel");
  if (!url) return core::fail(makePermanentConnectionError(kEncryptedLinkRequired));
  auto port = net::freeLoopbackPort();
  if (!port) return core::fail(port.error());
  const std::string rpcAddress = "127.0.0.1:" + std::to_string(*port);
  // The RPC server ending by itself ends the session: an idle tunnel would not notice, and the reports
  // would go on offering capacity that is gone.
  auto serving = core::withCancel(ctx);
  // True only when `serving` ended while the caller's context still runs, which here means the
  // server exited. On Stop both contexts are done, so it is false.
  auto serverEnded = [&] { return !ctx.done() && serving.ctx.done(); };
  // The callback holds its own copy of `cancel`, and the error it passes becomes the cause
  // returned at the end.
  auto server = startRPCServer(serving.ctx, board.runtimeDir(), *port, deviceID, [cancel = serving.cancel] {
    cancel(makePermanentConnectionError(kLocalServiceUnavailable));
  });
  if (!server) return core::fail(server.error());
  if (auto ready = waitReady(serving.ctx, *port, options); !ready) {
    // A server that ended never accepts a connection: no point in the remaining attempts.
    if (serverEnded()) return core::fail(kSharingNotStarted);
    return ready;
  }

  auto models = weightcache::embeddedCatalog();
  if (!models) return core::fail(models.error());
  // Declared after `server`, so it is closed before the server is killed. By then
  // maintainCollective has joined the thread that runs the tunnel, so no connection still uses the
  // cache.
  CacheHandle cache = cacheGiB > 0 ? openCache(board.dataDir(), cacheGiB, *models) : nullptr;

  publishCache(board, cache.get());
  board.update(kPhaseSharingGPU,
         "GPU check passed. Connected for automatic AI work; the coordinator prepares a model that fits available "
         "capacity.");

  // Runs on the reconnect thread; capturing locals by reference works because that thread is
  // joined before this function returns.
  auto connect = [&](const core::Context& c, const std::function<void()>& connected) {
    return tunnel(c, *url, id.token, rpcAddress, cache.get(), options.tunnel, connected);
  };
  // One round of reporting, on the calling thread. The first failing step skips the rest, so a
  // round counts as good only when both the capability report and the heartbeat went through.
  // Cache counters are published first and so stay current even in failed rounds.
  auto refresh = [&](const core::Context& c) -> core::Result<void> {
    publishCache(board, cache.get());
    if (auto detected = detect(c, board); !detected) return detected;
    auto current = capabilityReport(board, deviceID);
    // A device that vanished or lost its valid memory reading ends the session now; without the
    // permanent mark the round would be repeated until the reports went stale.
    if (!current) return core::fail(makePermanentConnectionError(current.error().message()));
    if (auto sent = sendCapabilities(c, board, id, *current); !sent) return sent;
    std::optional<ProviderStats> stats;
    auto beat = api(c, board.origin(), id.token, "heartbeat", nlohmann::json::object(),
                    [&](std::string_view json) { return readReply(json, stats, nullptr); });
    if (!beat) return beat;
    board.setStats(std::move(stats));
    return {};
  };
  // Called from both loops, but under maintainCollective's lock, so the phase shown last matches
  // the latest combined state.
  auto show = [&](bool reconnecting) {
    if (reconnecting) {
      board.update(kPhaseReconnecting,
             "Connection interrupted. Retrying with your saved identity; GPU sharing stops if reports stay stale.");
    } else {
      board.update(kPhaseSharingGPU, "Connected for automatic AI work. Model preparation and accepted work appear below.");
    }
  };
  auto ended = maintainCollective(serving.ctx, start, connect, refresh, show, options.policy);
  // The loops report only that their context ended; the cause holds the sentence about the lost
  // local service. On Stop the context's own error is returned unchanged.
  if (!ended && serverEnded()) return core::fail(*serving.ctx.cause());
  return ended;
}

}  // namespace provider
