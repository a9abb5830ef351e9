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
// Thread-safety: every member may be called from any thread. The destructor stops and joins the running
// operation.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "provider/status/status.h"
#include "provider/status/status_board.h"

namespace provider {

// An operation: the long work behind install, detect and start. It watches `ctx` for Stop.
using Operation = std::function<core::Result<void>(const core::Context& ctx)>;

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

  void update(std::string_view phase, std::string_view detail) override;
  void setStats(std::optional<ProviderStats> stats) override;
  void edit(const std::function<void(State&)>& fn) override;

  // Starts `op` as the current operation under `phase`; refused while one runs. Returns at once.
  core::Result<void> begin(std::string_view phase, Operation op);

  // Asks the current operation to stop; does not wait for it.
  void stop();

  // Signals the end of the most recent operation; null before the first one.
  std::shared_ptr<core::Event> done();

 private:
  const std::filesystem::path dir_;
  const std::string session_;
  const std::string host_;
  const std::string origin_;
  std::filesystem::path userRuntime_;  // written once before serving, read-only after

  std::mutex mu_;  // guards status_, cancel_, done_ and worker_
  State status_;                      // guarded by mu_
  core::CancelFunc cancel_;           // guarded by mu_; set while an operation runs
  std::shared_ptr<core::Event> done_; // guarded by mu_
  std::jthread worker_;               // guarded by mu_; the current or last operation's thread
};

}  // namespace provider
