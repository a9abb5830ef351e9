#include "provider/app.h"

#include "provider/release.h"

namespace provider {

app::app(std::filesystem::path dir, std::string session, std::string host, std::string origin)
    : dir_(std::move(dir)),
      session_(std::move(session)),
      host_(std::move(host)),
      origin_(origin.empty() ? settings().coordinatorOrigin : std::move(origin)) {}

app::~app() {
  stop();
  // worker_ joins here: the operation sees its context cancelled and returns.
}

void app::update(const std::string& phase, const std::string& detail) {
  std::lock_guard lock(mu_);
  status_.Phase = phase;
  status_.Detail = detail;
}

core::Result<void> app::begin(const std::string& phase, operation op) {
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
    if (phase == "Starting model") {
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
        status_.Phase = "Stopped";
        status_.Detail = kReadyDetail;
      } else {
        status_.Phase = "Error";
        status_.Detail = result.error().message();
      }
      cancel_ = core::CancelFunc();
      status_.Busy = false;
      done->set();
    });
  }
  return {};
}

void app::stop() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  cancel();
}

void app::setStats(std::optional<providerStats> stats) {
  if (!stats) return;
  auto record = std::make_shared<const providerStats>(std::move(*stats));
  std::lock_guard lock(mu_);
  status_.Stats = std::move(record);
}

std::shared_ptr<core::Event> app::done() {
  std::lock_guard lock(mu_);
  return done_;
}

}  // namespace provider
