#include "provider/app/app.h"

#include <algorithm>
#include <chrono>

#include "core/resume.h"
#include "provider/app/release.h"
#include "provider/status/phases.h"

namespace provider {

App::App(std::filesystem::path dir, std::string session, std::string host, std::string origin)
    : dir_(std::move(dir)),
      session_(std::move(session)),
      host_(std::move(host)),
      origin_(origin.empty() ? settings().coordinatorOrigin : std::move(origin)) {}

App::~App() {
  stop();
  // worker_ joins here: the operation sees its context cancelled and returns.
}

void App::update(std::string_view phase, std::string_view detail) {
  core::MutexLock lock(mu_);
  if (servingPhase(phase)) served_ = true;
  status_.Phase = phase;
  status_.Detail = detail;
  notePhase();
}

void App::edit(const std::function<void(State&)>& fn) {
  core::MutexLock lock(mu_);
  fn(status_);
  // Some modes set their phase through the record itself.
  if (servingPhase(status_.Phase)) served_ = true;
  notePhase();
}

void App::notePhase() {
  // Moving between reconnecting phases, or being told again, is the same loss of contact.
  if (!reconnectingPhase(status_.Phase)) {
    contactLostSince_.reset();
  } else if (!contactLostSince_) {
    contactLostSince_ = core::Clock::now();
  }
}

void App::readStatus(const std::function<void(const State&)>& fn) {
  core::MutexLock lock(mu_);
  if (!contactLostSince_) return fn(status_);
  auto lostFor = std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - *contactLostSince_);
  if (lostFor < contactLostShownAfter_) return fn(status_);
  State shown = status_;
  shown.Detail = contactLostDetail(status_.Detail, lostFor, contactLostShownAfter_);
  fn(shown);
}

void App::beginPhase(std::string_view phase) {
  status_.Phase = phase;
  if (phase == kPhaseStartingModel) {
    status_.GPUStatus.clear();
    status_.WeightCache.reset();
    status_.Resident.reset();
    status_.Stats.reset();
    status_.LastTokensPerSecond = 0;
    status_.LastInferenceMs = 0;
  }
  status_.Detail.clear();
  status_.Retry.reset();
  served_ = false;
  notePhase();
}

core::Result<void> App::begin(std::string_view phase, Operation op, Restart restart) {
  std::jthread previous;
  {
    core::MutexLock lock(mu_);
    if (cancel_) return core::fail(kAlreadyRunning);
    // Derived from the background context, never from a request's, so the operation outlives the
    // request that started it.
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    auto done = std::make_shared<core::Event>();
    cancel_ = cancel;
    done_ = done;
    beginPhase(phase);
    status_.Busy = true;
    // The previous operation has ended (the slot was idle); its thread is joined outside the lock.
    previous = std::move(worker_);
    worker_ = std::jthread([this, ctx, done, phase = std::string(phase), op = std::move(op), restart] {
      run(ctx, phase, op, restart);
      done->set();
    });
  }
  return {};
}

void App::run(const core::Context& ctx, const std::string& phase, const Operation& op, Restart restart) {
  core::Backoff backoff(retryPolicy_.schedule);
  // Ends the operation: frees the slot and shows how it ended.
  auto end = [this](std::string_view shown, std::string detail) REQUIRES(mu_) {
    status_.Phase = shown;
    status_.Detail = std::move(detail);
    status_.Retry.reset();
    cancel_ = core::CancelFunc();
    status_.Busy = false;
    notePhase();
  };
  for (;;) {
    core::Result<void> result = op(ctx);
    core::MutexLock lock(mu_);
    const bool failed = !result && !ctx.done();
    if (!failed || restart == Restart::kNever || classifyFailure(result.error()) == FailureKind::kPermanent) {
      end(failed ? kPhaseError : kPhaseStopped, failed ? result.error().message() : kReadyDetail);
      return;
    }
    // A run that served was a success in its own right: the next failure waits the shortest again.
    if (served_) backoff.reset();
    const auto delay = backoff.next();
    const std::string reason = result.error().message();
    status_.Phase = kPhaseError;
    notePhase();
    status_.Retry = RetryStatus{static_cast<int64_t>(backoff.attempts()),
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    (std::chrono::system_clock::now() + delay).time_since_epoch())
                                    .count(),
                                reason};
    lock.unlock();
    if (!awaitRestart(ctx, reason, core::Clock::now() + delay)) {
      // Stop (or quitting) during the wait cancels the restart.
      lock.lock();
      end(kPhaseStopped, kReadyDetail);
      return;
    }
    lock.lock();
    beginPhase(phase);
  }
}

bool App::awaitRestart(const core::Context& ctx, const std::string& reason, core::Clock::time_point due) {
  // A wake from sleep restarts at once: the failure may have been the sleep itself, and minutes of
  // waiting after it would only keep the GPU idle.
  const auto resumesBefore = core::resumes().count();
  for (;;) {
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(due - core::Clock::now());
    if (remaining <= std::chrono::milliseconds::zero() || core::resumes().count() != resumesBefore) return !ctx.done();
    {
      core::MutexLock lock(mu_);
      status_.Detail = retryDetail(reason, remaining);
    }
    if (!core::pause(ctx, std::min<core::Clock::duration>(remaining, retryPolicy_.refresh))) return false;
  }
}

void App::stop() {
  core::CancelFunc cancel;
  {
    core::MutexLock lock(mu_);
    cancel = cancel_;
  }
  cancel();
}

void App::setStats(std::optional<ProviderStats> stats) {
  if (!stats) return;
  auto record = std::make_shared<const ProviderStats>(std::move(*stats));
  core::MutexLock lock(mu_);
  status_.Stats = std::move(record);
}

std::shared_ptr<core::Event> App::done() {
  core::MutexLock lock(mu_);
  return done_;
}

}  // namespace provider
