#include "provider/app/app.h"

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
  std::lock_guard lock(mu_);
  status_.Phase = phase;
  status_.Detail = detail;
}

void App::edit(const std::function<void(State&)>& fn) {
  std::lock_guard lock(mu_);
  fn(status_);
}

core::Result<void> App::begin(std::string_view phase, Operation op) {
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    if (cancel_) return core::fail(kAlreadyRunning);
    // Derived from the background context, never from a request's, so the operation outlives the
    // request that started it.
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    auto done = std::make_shared<core::Event>();
    cancel_ = cancel;
    done_ = done;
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
    status_.Busy = true;
    // The previous operation has ended (the slot was idle); its thread is joined outside the lock.
    previous = std::move(worker_);
    worker_ = std::jthread([this, ctx, done, op = std::move(op)] {
      core::Result<void> result = op(ctx);
      std::lock_guard lock(mu_);
      if (result || ctx.done()) {
        status_.Phase = kPhaseStopped;
        status_.Detail = kReadyDetail;
      } else {
        status_.Phase = kPhaseError;
        status_.Detail = result.error().message();
      }
      cancel_ = core::CancelFunc();
      status_.Busy = false;
      done->set();
    });
  }
  return {};
}

void App::stop() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  cancel();
}

void App::setStats(std::optional<ProviderStats> stats) {
  if (!stats) return;
  auto record = std::make_shared<const ProviderStats>(std::move(*stats));
  std::lock_guard lock(mu_);
  status_.Stats = std::move(record);
}

std::shared_ptr<core::Event> App::done() {
  std::lock_guard lock(mu_);
  return done_;
}

}  // namespace provider
