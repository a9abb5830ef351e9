/*
 * Gets this device a stage of the shared model and keeps it running while its assignment holds.
 * allocateStage reports the device's capacity again and again until a reply carries an assignment,
 * then hands over to superviseAssignment and does not return to polling. That function pairs the
 * stage run with a check and gives both to superviseResident, which runs the stage on a second
 * thread and the checks on the caller's own. A check takes a new device listing, repeats the
 * capacity report, compares the answer with the running assignment and then sends a heartbeat.
 */
#include "provider/modes/shared/stage_assignment.h"

#include "provider/coordinator/stats.h"
#include "provider/modes/shared/stage_launch.h"

#include "core/defer.h"
#include "core/periodic_check.h"
#include "core/resume.h"
#include "provider/status/phases.h"

#include <charconv>
#include <thread>

#include "core/sync.h"
#include "provider/coordinator/client.h"
#include "provider/gpu/devices.h"
#include "provider/coordinator/identity.h"
#include "provider/coordinator/json_members.h"
#include "provider/gpu/patterns.h"
#include "provider/gpu/eligibility.h"
#include "provider/coordinator/registration.h"

namespace provider {

namespace {

// The whole string must be a number: "24576" gives 24576, while an empty string, "12x" or a value
// too large for int64_t gives 0. As a total, 0 falls below the 4096 floor in residentCapacity and
// is refused.
int64_t mebibytes(const std::string& digits) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

// Members are written straight into `reply`, so a failed decode can leave it partly filled;
// requestResidentAssignment discards it in that case.
core::Result<void> decodeAssignmentReply(std::string_view text, StageAssignmentReply& reply) {
  const MemberRule table[] = {
      {"state", stringMember(reply.state)},
      {"assignment", textMember([&reply](std::string_view raw) -> core::Result<void> {
         // An explicit null means no assignment and leaves the optional empty, which is what the
         // "waiting" state requires.
         if (raw == "null") return {};
         auto assignment = residentclient::parseAssignment(raw);
         if (!assignment) return core::fail(assignment.error());
         reply.assignment = std::move(*assignment);
         return {};
       }),
       MemberErrors::kOwn},
      {"stats", statsMember(reply.stats), MemberErrors::kOwn},
  };
  return decodeMembers(text, table, "shared reply member ");
}

core::Result<void> decodeHeartbeat(std::string_view text, std::optional<ProviderStats>& stats) {
  const MemberRule table[] = {{"stats", statsMember(stats), MemberErrors::kOwn}};
  return decodeMembers(text, table, "");
}

}  // namespace

core::Result<nlohmann::json> residentCapacity(const std::string& deviceID, const std::string& deviceName) {
  std::string total, free;
  // The id must match as a whole, but the memory reading may sit anywhere in the device name. The
  // captures come in the order total, then free.
  if (!RE2::FullMatch(deviceID, patterns().deviceID) ||
      !RE2::PartialMatch(deviceName, patterns().memoryReading, &total, &free)) {
    return core::fail("A measured Vulkan GPU is required");
  }
  int64_t totalMiB = mebibytes(total);
  int64_t freeMiB = mebibytes(free);
  // With a total of 24576, a free reading of 20000 passes and 25000 is refused; a total of 4095 is
  // refused whatever is free.
  if (totalMiB < 4096 || freeMiB < 0 || freeMiB > totalMiB) return core::fail("GPU memory readings are unavailable");
  return nlohmann::json{{"protocol", "resident-blocks-v1"}, {"runtime", "b10107"}, {"backend", "Vulkan"},
                        {"device", deviceID},               {"totalMiB", totalMiB},  {"freeMiB", freeMiB}};
}

// Only two replies succeed: "waiting" without an assignment and "assigned" with one that
// validates. Callers can therefore test `assignment` alone and ignore `state`.
core::Result<StageAssignmentReply> requestResidentAssignment(const core::Context& ctx, const std::string& origin,
                                                                const std::string& token, const std::string& deviceID,
                                                                const std::string& deviceName) {
  auto report = residentCapacity(deviceID, deviceName);
  // An unusable reading is made permanent, so allocation and supervision both end at once instead
  // of retrying through the grace.
  if (!report) return core::fail(makePermanentConnectionError(report.error().message()));
  StageAssignmentReply reply;
  auto called = api(ctx, origin, token, "shared", *report,
                    [&](std::string_view text) { return decodeAssignmentReply(text, reply); });
  if (!called) return core::fail(called.error());
  if (reply.state == "waiting" && !reply.assignment) return reply;
  if (reply.state == "assigned" && reply.assignment) {
    if (!residentclient::validateAssignment(*reply.assignment)) {
      return core::fail(makePermanentConnectionError(
          "The shared-model assignment does not match this release. Update the official client."));
    }
    return reply;
  }
  return core::fail(makePermanentConnectionError("Invalid shared-model assignment"));
}

// One static object, because callers recognise this error by identity; a new error with the same
// text would not match.
const core::Error& sharedAllocationUnavailable() {
  static const core::Error err("Shared-model allocation stayed unavailable. Start retries with your saved identity.");
  return err;
}

// The most specific kind is tested first. A permanent error keeps its own sentence, an HTTP 503 is
// shown with its status code, and a failure that is neither gets the last sentence. `err` is
// passed along as the cause each time.
core::Error residentAPIError(const core::Error& err) {
  if (const auto* permanent = err.as<PermanentConnectionError>()) return core::Error(permanent->message, err);
  if (const auto* http = err.as<CoordinatorHTTPError>()) {
    if (http->StatusCode == 401 || http->StatusCode == 403) {
      return core::Error("Shared contribution authorization was rejected. Your saved identity was kept.", err);
    }
    if (http->StatusCode == 409) {
      return core::Error(
          "Previous work still reserves this provider. Finish that work before changing contribution mode.", err);
    }
    return core::Error("Shared-model coordinator rejected the request (HTTP " + std::to_string(http->StatusCode) + ")",
                       err);
  }
  return core::Error(
      "Shared-model contact stayed unavailable. Stopped to avoid advertising stale capacity; Start reconnects.", err);
}

core::Result<void> superviseResident(const core::Context& ctx,
                                     const std::function<core::Result<void>(const core::Context&)>& stage,
                                     const std::function<core::Result<void>(const core::Context&)>& check,
                                     std::chrono::milliseconds interval, std::chrono::milliseconds grace) {
  // A child context lets the stage be cancelled when a check ends supervision, without cancelling
  // the caller's `ctx`.
  auto run = core::withCancel(ctx);
  // Room for one result lets the stage thread deliver its outcome and finish even when the loop
  // has already returned and nobody receives it.
  core::Channel<core::Result<void>> outcome(1);
  std::jthread stageThread([&] { outcome.trySend(stage(run.ctx)); });
  // On every way out the stage is stopped and has ended before the result is reported.
  core::Defer stopStage([&] {
    // Cancel must come before join, otherwise join would wait for a stage that has not been told
    // to stop.
    run.cancel();
    stageThread.join();
  });

  core::Selector wake;
  auto onEnd = wake.listen(ctx);
  auto onStage = wake.listen(outcome);
  auto onResume = wake.listen(core::resumes());
  // A failed check is tolerated until the grace has passed since the last good one; the stage keeps
  // running meanwhile, so only a check (not the clock alone) ends it.
  const auto start = core::Clock::now();
  core::PeriodicCheck schedule(start, start + interval, interval, grace);
  for (;;) {
    // Stop is tested before the stage's outcome, so a stage that ended because of Stop is reported
    // as the context's error and not as its own.
    if (auto err = ctx.err()) return core::fail(*err);
    if (auto ended = outcome.tryReceive()) return *ended;
    auto now = core::Clock::now();
    schedule.followResumes(now);
    if (!schedule.due(now)) {
      wake.waitUntil(schedule.nextCheck());
      continue;
    }
    // The check runs on this thread, so an outcome arriving meanwhile is seen only after it
    // returns; the deadline limits that delay.
    auto checkCtx = core::withDeadline(run.ctx, schedule.startCheck(now));
    auto checked = check(checkCtx.ctx);
    // Stop also makes a running check fail, so it is tested first to keep that failure from being
    // shown as a coordinator problem.
    if (auto err = ctx.err()) return core::fail(*err);
    if (checked) {
      schedule.good(core::Clock::now());
    } else if (permanentConnectionFailure(checked.error())) {
      return core::fail(residentAPIError(checked.error()));
    } else if (schedule.stale(core::Clock::now())) {
      core::Error shown = residentAPIError(checked.error());
      // The type lets callers tell this passing failure from a refusal, while the sentence and the
      // original error stay reachable as its cause.
      return core::fail(core::Error::typed(SharedContactStale{}, shown.message(), shown));
    }
  }
}

core::Result<Device> residentDevice(const core::Context& ctx, StatusBoard& board, const std::string& preferred,
                                         std::chrono::milliseconds listingLimit) {
  auto listingCtx = core::withTimeout(ctx, listingLimit);
  auto listing = runDeviceListing(listingCtx.ctx, board.runtimeDir());
  if (!listing) return core::fail("GPU memory readings are temporarily unavailable");
  auto devices = std::make_shared<const std::vector<Device>>(parseDevices(*listing));
  // The listing is published before the choice, so the status shows the devices found even when
  // the preferred one no longer qualifies.
  board.withState([&](State& s) { s.Devices = devices; });
  return contributionDevice(*devices, preferred, true);
}

namespace {

core::Result<void> superviseAssignment(const core::Context& ctx, StatusBoard& board, const Identity& id, const Device& gpu,
                                            const residentclient::Assignment& assignment,
                                            const residentclient::StageProfile& profile, const SharedPolicy& policy) {
  board.withState([&](State& s) {
    auto status = std::make_shared<StageStatus>();
    status->Stage = profile.Index;
    status->Start = profile.Start;
    status->End = profile.End;
    status->State = "assigned";
    status->TotalBytes = profile.Bytes;
    s.Resident = std::move(status);
  });
  // Capturing by reference holds because superviseResident joins the stage thread before it
  // returns, while these arguments are still alive.
  auto stage = [&](const core::Context& runCtx) {
    return runResidentStage(runCtx, board, id, gpu.ID, gpu.Name, assignment, profile, policy);
  };
  auto check = [&](const core::Context& checkCtx) -> core::Result<void> {
    auto fresh = residentDevice(checkCtx, board, gpu.ID, policy.listingLimit);
    if (!fresh) return core::fail(fresh.error());
    auto reply = requestResidentAssignment(checkCtx, board.origin(), id.token, fresh->ID, fresh->Name);
    if (!reply) return core::fail(reply.error());
    // A "waiting" reply carries no assignment and so counts as a change too. The error is
    // permanent and ends the stage without waiting for the grace.
    if (!reply->assignment || !(*reply->assignment == assignment)) {
      return core::fail(
          makePermanentConnectionError("Shared-model assignment changed. Stop and Start to verify the new assignment."));
    }
    board.setStats(std::move(reply->stats));
    std::optional<ProviderStats> heartbeat;
    auto beat = api(checkCtx, board.origin(), id.token, "heartbeat", nlohmann::json::object(),
                    [&](std::string_view text) { return decodeHeartbeat(text, heartbeat); });
    // A failed heartbeat fails the whole check although the assignment was just confirmed, so the
    // time of the last good check does not move.
    if (!beat) return beat;
    board.setStats(std::move(heartbeat));
    return {};
  };
  return superviseResident(ctx, stage, check, policy.checkInterval, policy.contactGrace);
}

}  // namespace

core::Result<void> allocateStage(const core::Context& ctx, StatusBoard& board, const Identity& id, Device gpu,
                                      const SharedPolicy& policy) {
  // The grace counts from here until a first "waiting" reply, then from the latest one. With the
  // default 45 s, a failure after 40 s is retried and one after 46 s ends allocation.
  auto lastContact = core::Clock::now();
  for (;;) {
    auto reply = requestResidentAssignment(ctx, board.origin(), id.token, gpu.ID, gpu.Name);
    if (auto err = ctx.err()) return core::fail(*err);
    if (!reply) {
      if (permanentConnectionFailure(reply.error())) return core::fail(residentAPIError(reply.error()));
      if (core::Clock::now() - lastContact > policy.contactGrace) {
        return core::fail(sharedAllocationUnavailable());
      }
      board.update(kPhaseWaitingForStage, "Reconnecting to shared-model allocation. Your saved identity is unchanged.");
    } else {
      board.setStats(std::move(reply->stats));
      if (reply->assignment) {
        auto profile = residentclient::validateAssignment(*reply->assignment);
        if (!profile) return core::fail(profile.error());
        return superviseAssignment(ctx, board, id, gpu, *reply->assignment, *profile, policy);
      }
      board.update(kPhaseWaitingForStage,
             "Connected. Waiting for a compatible part of the shared Qwen3 32B model; no inference reward accrues "
             "while waiting.");
      lastContact = core::Clock::now();
    }
    // The dereference relies on pause returning false only once `ctx` has ended, when its error is
    // set.
    if (!core::pause(ctx, policy.allocationInterval)) return core::fail(*ctx.err());
    // The next report needs current free memory, hence a new listing each round. A listing failure
    // ends allocation here, whereas a running stage tolerates it within the grace.
    auto fresh = residentDevice(ctx, board, gpu.ID, policy.listingLimit);
    if (!fresh) return core::fail(fresh.error());
    gpu = *fresh;
  }
}

}  // namespace provider
