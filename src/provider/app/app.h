#pragma once

// The one application object of a running provider: the status record the panel shows and the single
// operation slot behind the control API's install, detect and start routes. It is the StatusBoard every
// operation reports to, and it holds what those operations share: the data directory, the coordinator
// origin and the llama.cpp folder in use.
//
// Contract: at most one operation runs at a time; `begin` refuses another with kAlreadyRunning. An
// operation runs on a thread of its own with a context derived from the background context (never from
// the request that started it) and ends when it returns; `stop` cancels that context. When it returns, the
// phase becomes "Stopped" (success or Stop) or "Error" with the error's text.
//
// An operation begun with Restart::kAfterPassingFailure (a contribution's Start) is started again by
// itself, with the same arguments, when it ends in a failure that classifyFailure calls passing: the phase
// shows "Error", the detail the failure's text and the countdown ("… Trying again in 30 s."), the record's
// Retry member the pending restart, and the operation keeps the slot (busy) so that Stop cancels it at once
// and leaves "Stopped". The waits follow the RetryPolicy's schedule and start over once a run reaches a
// serving phase (servingPhase). A permanent failure ends in "Error" as before. A wake from sleep
// (core::resumes()) ends a pending wait at once.
//
// While the phase is a reconnecting one (reconnectingPhase), the record as read (readStatus) has the
// detail end with how long contact has been lost (contactLostDetail), counted from the moment the phase
// first became a reconnecting one; the stored detail stays as the mode set it.
//
// Thread-safety: every member may be called from any thread. The destructor stops and joins the running
// operation.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/backoff.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/sync.h"
#include "core/thread_annotations.h"
#include "provider/app/contribution_retry.h"
#include "provider/status/contact_lost.h"
#include "provider/status/status.h"
#include "provider/status/status_board.h"

namespace provider {

// An operation: the long work behind install, detect and start. It watches `ctx` for Stop.
using Operation = std::function<core::Result<void>(const core::Context& ctx)>;

// Whether an operation is started again after a passing failure.
enum class Restart { kNever, kAfterPassingFailure };

inline constexpr const char* kAlreadyRunning = "An operation is already running. Stop it first.";
inline constexpr const char* kReadyDetail = "Ready when you are.";
inline constexpr const char* kWelcomeDetail =
    "Enter your public payout address and start. Setup and GPU checks are automatic.";

class App final : public StatusBoard {
 public:
  // `origin` is the coordinator every operation talks to: the release's own unless a test or a local
  // network gives another.
  App(std::filesystem::path dir, std::string session, std::string host, std::string origin = {});
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The panel's session token and the "127.0.0.1:port" it is served on (the only Host accepted).
  const std::string& session() const { return session_; }
  const std::string& host() const { return host_; }

  const std::filesystem::path& dataDir() const override { return dir_; }
  const std::string& origin() const override { return origin_; }
  const std::filesystem::path& userRuntime() const override { return userRuntime_; }
  // A folder of the user's own, verified at start-up. Set once, before serving.
  void setUserRuntime(std::filesystem::path folder) { userRuntime_ = std::move(folder); }
  // The waits between automatic restarts. Set before serving.
  void setRetryPolicy(RetryPolicy policy) { retryPolicy_ = std::move(policy); }
  // How long contact must have been lost before the detail says so. Set before serving; tests shorten it.
  void setContactLostShownAfter(std::chrono::milliseconds after) { contactLostShownAfter_ = after; }

  void update(std::string_view phase, std::string_view detail) override;
  void setStats(std::optional<ProviderStats> stats) override;
  void edit(const std::function<void(State&)>& fn) override;

  // Starts `op` as the current operation under `phase`; refused while one runs. Returns at once.
  core::Result<void> begin(std::string_view phase, Operation op, Restart restart = Restart::kNever);

  // Runs `fn` on the record as the panel sees it: the stored one, with the time contact has been lost
  // added to the detail while reconnecting. Under the board's lock; `fn` must not call back into it.
  void readStatus(const std::function<void(const State&)>& fn);

  // Asks the current operation to stop; does not wait for it.
  void stop();

  // Signals the end of the most recent operation; null before the first one.
  std::shared_ptr<core::Event> done();

 private:
  // The operation's thread: runs `op`, and again after passing failures when asked to, until it ends.
  void run(const core::Context& ctx, const std::string& phase, const Operation& op, Restart restart);
  // Shows the pending restart counting down until `due`; false when Stop came first.
  bool awaitRestart(const core::Context& ctx, const std::string& reason, core::Clock::time_point due);
  // Puts the record in the state of `phase` beginning.
  void beginPhase(std::string_view phase) REQUIRES(mu_);
  // Starts or ends the count of lost contact after the phase changed.
  void notePhase() REQUIRES(mu_);

  const std::filesystem::path dir_;
  const std::string session_;
  const std::string host_;
  const std::string origin_;
  std::filesystem::path userRuntime_;  // written once before serving, read-only after
  RetryPolicy retryPolicy_;            // written once before serving, read-only after
  std::chrono::milliseconds contactLostShownAfter_ = kContactLostShownAfter;  // likewise

  core::Mutex mu_;
  State status_ GUARDED_BY(mu_);
  bool served_ GUARDED_BY(mu_) = false;                // the current run has reached a serving phase
  core::CancelFunc cancel_ GUARDED_BY(mu_);            // set while an operation runs
  std::shared_ptr<core::Event> done_ GUARDED_BY(mu_);
  std::jthread worker_ GUARDED_BY(mu_);                // the current or last operation's thread
  // When the phase became a reconnecting one; none in any other phase.
  std::optional<core::Clock::time_point> contactLostSince_ GUARDED_BY(mu_);
};

}  // namespace provider
