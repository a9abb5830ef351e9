#include "provider/modes/individual/job_loop.h"

#include "provider/coordinator/stats.h"
#include "provider/gpu/capabilities.h"
#include "provider/status/mode.h"
#include "provider/status/phases.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/backoff.h"
#include "core/periodic_check.h"
#include "core/resume.h"
#include "core/hex.h"
#include "core/json_reader.h"
#include "core/sync.h"
#include "provider/coordinator/client.h"
#include "provider/gpu/devices.h"
#include "provider/coordinator/identity.h"
#include "provider/coordinator/json_members.h"
#include "provider/modes/individual/local_session.h"
#include "provider/modes/individual/local_inference.h"
#include "provider/gpu/patterns.h"

namespace provider {

namespace {

using namespace std::chrono_literals;

// The limit of one readiness report: health, device listing and the coordinator's answer.
constexpr auto kReportLimit = std::chrono::seconds(20);

constexpr const char* kCoordinatorUnavailable = "Coordinator unavailable. The loaded model is retained while reconnecting.";

// The identity of a leased job, enough to report it.
struct JobLease {
  std::string ID;
  std::string Lease;
};

struct ClaimReply {
  std::optional<Job> work;
  std::optional<ProviderStats> stats;
  // Set when the reply did not decode yet names a job by a well-formed id and lease: the job is leased to
  // this provider all the same, so it must be reported failed rather than left to its lease's end.
  std::optional<JobLease> unreadable;
};

bool validLease(const Job& work) {
  return RE2::FullMatch(work.ID, patterns().jobID) && core::isHex64(work.Lease) &&
         work.LeaseUntil >= 1;
}

// The id and lease of the job named by a claim reply, read on their own so that a job whose other members
// do not decode can still be identified; none unless both are strings of the right form.
std::optional<JobLease> namedLease(std::string_view text) {
  auto value = core::parseJSON(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto work = value->find("job");
  if (work == value->end() || !work->is_object()) return std::nullopt;
  auto id = work->find("id");
  auto lease = work->find("lease");
  if (id == work->end() || lease == work->end() || !id->is_string() || !lease->is_string()) return std::nullopt;
  JobLease named{id->get<std::string>(), lease->get<std::string>()};
  if (!RE2::FullMatch(named.ID, patterns().jobID) || !core::isHex64(named.Lease)) {
    return std::nullopt;
  }
  return named;
}

core::Result<void> decodeClaimMembers(std::string_view text, ClaimReply& reply) {
  const MemberRule table[] = {
      {"job", valueMember([&reply](const nlohmann::json& value) -> core::Result<void> {
         if (value.is_null()) return {};
         auto work = jobFromJSON(value);
         if (!work) return core::fail(work.error());
         reply.work = std::move(*work);
         return {};
       })},
      {"stats", statsMember(reply.stats), MemberErrors::kOwn},
  };
  return decodeMembers(text, table, "claim reply ");
}

core::Result<void> decodeClaim(std::string_view text, ClaimReply& reply) {
  auto decoded = decodeClaimMembers(text, reply);
  if (!decoded) reply.unreadable = namedLease(text);
  return decoded;
}

int replyStatus(const core::Error& err) {
  const auto* http = err.as<CoordinatorHTTPError>();
  return http != nullptr ? http->StatusCode : 0;
}

bool authorizationRefused(const core::Error& err) {
  int status = replyStatus(err);
  return status == 401 || status == 403;
}

}  // namespace

// One loop: the loop thread (this one), the monitor and, during each job, the partial sender.
class JobLoop {
 public:
  JobLoop(StatusBoard& board, const core::Context& ctx, const JobLoopInputs& in)
      : board_(board), in_(in), operation_(ctx), loop_(core::withCancel(ctx)) {}

  core::Result<void> run() {
    std::jthread monitor([this] { monitorReadiness(); });
    core::Result<void> result = claimAndRun();
    loop_.cancel();
    monitor.join();
    if (processEnded_) *in_.exited = true;
    return result;
  }

 private:
  const core::Context& loopCtx() const { return loop_.ctx; }

  core::Result<void> claimAndRun() {
    while (!loopCtx().done()) {
      ClaimReply reply;
      auto claimed = api(loopCtx(), board_.origin(), in_.token, "claim", nlohmann::json::object(),
                         [&](std::string_view text) { return decodeClaim(text, reply); });
      if (!claimed) {
        // Checked before the loop's end, as a claimed job is: the report has a budget of its own.
        if (reply.unreadable) {
          if (auto ended = failUnreadable(*reply.unreadable, claimed.error()); !ended) return ended;
          continue;
        }
        if (loopCtx().done()) break;
        if (permanentConnectionFailure(claimed.error())) return claimed;
        board_.update(kPhaseReconnecting, kCoordinatorUnavailable);
        if (!core::pause(loopCtx(), in_.policy.poll)) break;
        continue;
      }
      board_.setStats(std::move(reply.stats));
      if (!reply.work) {
        board_.update(kPhaseServing, in_.model.Name + " ready in the common work pool. Waiting for matching requests.");
        if (!core::pause(loopCtx(), in_.policy.poll)) break;
        continue;
      }
      if (!validLease(*reply.work)) return core::fail(kInvalidJobLease);
      if (auto ended = runJob(*reply.work); !ended) return ended;
    }
    return core::fail(*loopCtx().cause());
  }

  // Runs and delivers one job; an error ends the loop.
  core::Result<void> runJob(const Job& work) {
    board_.update(kPhaseComputing, "Processing a request with " + in_.model.Name + " on your GPU.");
    auto jobCtx = core::withCancel(loopCtx());
    core::Channel<std::string> slot(1);
    std::jthread sender([&] { sendPartials(jobCtx, work, slot); });
    // A newer answer replaces an unsent older one; this never waits.
    auto progress = [&slot](const std::string& answer) {
      slot.tryReceive();
      slot.trySend(answer);
    };
    InferenceOutcome outcome = runInference(jobCtx.ctx, in_.baseURL, in_.apiKey, progress, in_.model, work, in_.limits);
    jobCtx.cancel();
    sender.join();
    return settle(std::move(outcome), work.LeaseUntil);
  }

  // A leased job that could not be read cannot be run; it is reported as a failed one, so the
  // coordinator can hand its request on at once instead of waiting for the lease to run out.
  core::Result<void> failUnreadable(const JobLease& named, const core::Error& why) {
    InferenceOutcome outcome;
    outcome.result.ID = named.ID;
    outcome.result.Lease = named.Lease;
    outcome.status = core::fail("job could not be read: " + why.message());
    return settle(std::move(outcome), 0);
  }

  // How a result was settled with the coordinator.
  enum class Settled {
    kDelivered,       // the result itself was confirmed
    kReportedFailed,  // it could not be delivered within its lease, and the coordinator took the failure report
    kUnconfirmed,     // neither: it was rejected, or the loop ended before the coordinator answered
    kTakenBack,       // the coordinator no longer leases it to us after an attempt it may have taken
  };

  // How one series of attempts to send a result ended.
  enum class Offer {
    kConfirmed,
    kWithdrawn,   // 409: the job is no longer leased to this provider
    // 409 after an attempt that got no answer: that attempt may have reached the coordinator (a reply lost
    // in an outage), or the job was withdrawn meanwhile. The coordinator answers and holds nothing for us,
    // so the job is settled; there is no reason to stop taking work.
    kTakenBack,
    kRejected,    // any other permanent failure
    kUnanswered,  // the context ended while the coordinator stayed unavailable
  };

  // Delivers the result of one job and counts it; an error ends the loop.
  core::Result<void> settle(InferenceOutcome outcome, int64_t leaseUntil) {
    if (!outcome.status) outcome.result.Error = "inference_failed";

    if (auto cause = loopCtx().cause(); cause && permanentConnectionFailure(*cause)) return core::fail(*cause);

    auto settled = deliver(outcome.result, leaseUntil);
    if (!settled) return core::fail(settled.error());
    board_.withState([&](State& s) {
      if (*settled != Settled::kDelivered || !outcome.status) {
        ++s.Failed;
        return;
      }
      ++s.Completed;
      const auto& r = outcome.result;
      if (r.InferenceMs.value_or(0) > 0 && r.CompletionTokens.value_or(0) > 0) {
        s.LastInferenceMs = *r.InferenceMs;
        s.LastTokensPerSecond = static_cast<double>(*r.CompletionTokens) * 1000 / *r.InferenceMs;
      }
    });
    if (*settled == Settled::kUnconfirmed) return core::fail(deliveryNotConfirmed());
    return {};
  }

  // Settles a result with the coordinator; an authorization refusal is an error that ends the loop.
  //
  // While the loop runs, the result is offered until its lease ends, and the waits between attempts end
  // with the operation, not with the loop: a monitor that gives up on readiness during the same outage
  // must not throw away an answer that is already computed. Once the loop is stopping, whatever is still
  // unsettled gets the short stopping budget, which the stop itself does not cut.
  core::Result<Settled> deliver(const JobResult& result, int64_t leaseUntil) {
    if (!loopCtx().done()) {
      auto lease = core::withDeadline(operation_, deliveryDeadline(leaseUntil));
      auto offered = offer(lease.ctx, result);
      if (!offered) return core::fail(offered.error());
      if (*offered == Offer::kConfirmed) return Settled::kDelivered;
      if (*offered == Offer::kTakenBack) return Settled::kTakenBack;
      if (*offered != Offer::kUnanswered) return Settled::kUnconfirmed;
      if (!operation_.done()) return reportFailed(result);
    }
    auto offered = offerWhileStopping(result);
    if (!offered) return core::fail(offered.error());
    return *offered == Offer::kConfirmed ? Settled::kDelivered : Settled::kUnconfirmed;
  }

  // A result the coordinator did not take within its lease is reported failed as soon as the coordinator
  // answers, before anything else is claimed, so that it stops waiting for this provider at once. A 409
  // settles it too: the coordinator has already taken the job back.
  core::Result<Settled> reportFailed(const JobResult& result) {
    JobResult report;
    report.ID = result.ID;
    report.Lease = result.Lease;
    report.Error = "inference_failed";
    auto offered = offer(loopCtx(), report);
    if (offered && *offered == Offer::kUnanswered) offered = offerWhileStopping(report);
    if (!offered) return core::fail(offered.error());
    bool taken = *offered == Offer::kConfirmed || *offered == Offer::kWithdrawn || *offered == Offer::kTakenBack;
    return taken ? Settled::kReportedFailed : Settled::kUnconfirmed;
  }

  core::Result<Offer> offerWhileStopping(const JobResult& result) {
    auto budget = std::min(in_.policy.finishTimeout, in_.policy.stoppingFinishBudget);
    auto stopping = core::withTimeout(core::Context::background(), budget);
    return offer(stopping.ctx, result);
  }

  // Sends `result` as "finish" until the coordinator answers or `ctx` ends, waiting longer after each
  // transient failure.
  core::Result<Offer> offer(const core::Context& ctx, const JobResult& result) {
    auto backoff = core::Backoff::doubling(in_.policy.retry, in_.policy.retryCap);
    bool unanswered = false;  // an attempt went out and no reply came back
    for (bool first = true;; first = false) {
      auto sent = api(ctx, board_.origin(), in_.token, "finish", RequestValue::record(result.json()), {});
      if (sent) return Offer::kConfirmed;
      if (authorizationRefused(sent.error())) return core::fail(sent.error());
      if (replyStatus(sent.error()) == 409) return unanswered ? Offer::kTakenBack : Offer::kWithdrawn;
      if (replyStatus(sent.error()) == 0) unanswered = true;
      if (permanentConnectionFailure(sent.error())) return Offer::kRejected;
      if (first) board_.update(kPhaseReconnecting, kCoordinatorUnavailable);
      if (!core::pause(ctx, backoff.next())) return Offer::kUnanswered;
    }
  }

  // When the offer of a result ends: its lease's end, or `unleasedDelivery` from now when that is unknown,
  // and never sooner than `finishTimeout` from now.
  core::Clock::time_point deliveryDeadline(int64_t leaseUntil) const {
    std::chrono::milliseconds left = in_.policy.unleasedDelivery;
    if (leaseUntil > 0) {
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
      left = std::chrono::milliseconds(leaseUntil) - now;
    }
    return core::Clock::now() + std::max(left, in_.policy.finishTimeout);
  }

  void sendPartials(const core::ContextAndCancel& jobCtx, const Job& work, core::Channel<std::string>& slot) {
    core::Selector wake;
    auto onEnd = wake.listen(jobCtx.ctx);
    auto next = core::Clock::now() + in_.policy.partial;
    while (!jobCtx.ctx.done()) {
      auto now = core::Clock::now();
      if (now < next) {
        wake.waitUntil(next);
        continue;
      }
      // Ticks missed while a slow reply was awaited are dropped, as a ticker does: one send follows at
      // once, then the interval holds again.
      next += in_.policy.partial;
      if (next <= now) next = now + in_.policy.partial;
      auto answer = slot.tryReceive();
      if (!answer) continue;
      nlohmann::json body = {{"answer", *answer}, {"id", work.ID}, {"lease", work.Lease}};
      auto sent = api(jobCtx.ctx, board_.origin(), in_.token, "partial", body, {});
      if (sent) continue;
      if (authorizationRefused(sent.error())) {
        loop_.cancel(sent.error());
        return;
      }
      if (replyStatus(sent.error()) == 409) {
        jobCtx.cancel(sent.error());
        return;
      }
    }
  }

  void monitorReadiness() {
    core::Selector wake;
    auto onEnd = wake.listen(loopCtx());
    auto onExit = wake.listen(*in_.exits);
    auto onResume = wake.listen(core::resumes());
    const auto start = core::Clock::now();
    core::PeriodicCheck schedule(start, start + in_.policy.heartbeat, in_.policy.heartbeat, in_.policy.stale);
    while (!loopCtx().done()) {
      if (in_.exits->tryReceive()) {
        processEnded_ = true;
        loop_.cancel(core::Error(kModelProcessStopped));
        break;
      }
      auto now = core::Clock::now();
      schedule.followResumes(now);
      if (schedule.stale(now)) {
        loop_.cancel(readinessStale());
        break;
      }
      if (!schedule.due(now)) {
        wake.waitUntil(schedule.wakeAt());
        continue;
      }
      auto reportCtx = core::withDeadline(loopCtx(), schedule.startCheck(now));
      auto reported = in_.refresh(reportCtx.ctx);
      if (reported) {
        schedule.good(core::Clock::now());
      } else if (!loopCtx().done() && permanentConnectionFailure(reported.error())) {
        loop_.cancel(reported.error());
        break;
      }
    }
    if (in_.stop) in_.stop();
  }

  StatusBoard& board_;
  const JobLoopInputs& in_;
  core::Context operation_;
  core::ContextAndCancel loop_;
  std::atomic<bool> processEnded_{false};
};

core::Result<void> refreshLocalCapabilities(const core::Context& ctx, StatusBoard& board,
                                                 const Identity& id, const std::string& deviceID,
                                                 const LocalModel& profile, const std::string& baseURL,
                                                 const std::string& apiKey) {
  auto bounded = core::withTimeout(ctx, kReportLimit);
  if (!modelServerHealthy(bounded.ctx, baseURL, apiKey)) return core::fail(kModelNotReady);

  auto listing = runDeviceListing(bounded.ctx, board.runtimeDir());
  if (!listing) return core::fail(kMemoryUnverified);
  auto devices = std::make_shared<const std::vector<Device>>(parseDevices(*listing));
  board.withState([&](State& s) { s.Devices = std::move(devices); });

  auto report = capabilityReport(board, deviceID);
  if (!report) return core::fail(report.error());
  nlohmann::json body = std::move(report->record);
  body["execution"] = modeName(Mode::kIndividual);
  body["modelReady"] = true;
  body["model"] = profile.Alias;
  body["modelSha256"] = profile.Pin.sha256;

  bool accepted = false;
  std::optional<ProviderStats> stats;
  auto sent = api(bounded.ctx, board.origin(), id.token, "capabilities", body, [&](std::string_view text) {
    const MemberRule table[] = {
        {"accepted", boolMember(accepted)},
        {"stats", statsMember(stats), MemberErrors::kOwn},
    };
    return decodeMembers(text, table, "capabilities reply ");
  });
  if (!sent) return sent;
  if (!accepted) return core::fail(makePermanentConnectionError(kReadinessRejected));
  board.setStats(std::move(stats));
  return {};
}

const core::Error& readinessStale() {
  static const core::Error err(kReadinessStale);
  return err;
}

const core::Error& deliveryNotConfirmed() {
  static const core::Error err(kDeliveryNotConfirmed);
  return err;
}

core::Result<void> runJobLoop(const core::Context& ctx, StatusBoard& board, const JobLoopInputs& in) {
  return JobLoop(board, ctx, in).run();
}

}  // namespace provider
