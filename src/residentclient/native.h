#pragma once

// The native stage runtime as a child process, and its launch. Requests end with nativeStageUnavailable()
// when the runtime is late, broken or gone, or when the request's context ends (the process is then
// stopped). Thread-safety: a stage process may be used from any thread; requests are serialised.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "platform/byte_stream.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "residentclient/diagnostic_tail.h"
#include "residentclient/frame.h"

namespace residentclient {

struct Config;

// A running stage, as the rest of the package uses it.
class StageProcess {
 public:
  virtual ~StageProcess() = default;
  // Stops the process. Safe to call any number of times, from any thread; returns once it has stopped.
  virtual void close() = 0;
  // Fires once the process has exited.
  virtual core::Event& done() = 0;
  // One request and its reply.
  virtual core::Result<Frame> request(const core::Context& ctx, const Header& header, std::string_view payload) = 0;
  // The process's last diagnostic output as printable text, for implementations that keep one.
  virtual std::optional<std::string> diagnostics() const { return std::nullopt; }
};

// The time limit of one request of the default launcher, and how long Close waits for the exit before
// it stops the process again.
inline constexpr std::chrono::seconds kNativeRequestLimit{120};
inline constexpr std::chrono::seconds kNativeCloseWait{3};

// The native stage runtime as a child process, speaking stage frames on its standard input and output.
// Requests are exchanged strictly one at a time; a broken, late or missing reply stops the process, and
// every later request then fails at once with nativeStageUnavailable().
class NativeProcess final : public StageProcess {
 public:
  ~NativeProcess() override;
  NativeProcess(const NativeProcess&) = delete;
  NativeProcess& operator=(const NativeProcess&) = delete;

  // Closes standard input, stops the process group, waits up to the close wait for the exit (stopping
  // it again if it has not come) and then without limit.
  void close() override;
  core::Event& done() override { return done_; }
  // Sends `header` (with "id" replaced by this process's own request id) and `payload`, and returns the
  // reply with "id" set back to the caller's value (null when the caller's header had none). A refusal
  // ("ok": false) is a NativeRequestError and leaves the process usable; an encoding failure is
  // invalidStageFrame() and leaves it usable; a reply that is late (past the request limit or the end of
  // `ctx`), malformed, for another id or without a boolean "ok" stops the process and is
  // nativeStageUnavailable().
  core::Result<Frame> request(const core::Context& ctx, const Header& header, std::string_view payload) override;
  std::optional<std::string> diagnostics() const override { return diagnostic_.printable(); }

 private:
  friend core::Result<std::unique_ptr<NativeProcess>> launchNativeWith(const Config&, const std::vector<std::string>&,
                                                                       core::Clock::duration, core::Clock::duration);
  NativeProcess(std::unique_ptr<platform::Process> cmd, core::Clock::duration timeout, core::Clock::duration closeWait);
  // Writes one encoded request and reads its reply, on the calling thread; failures of the pipes pass
  // through unchanged. Called with mu_ held.
  core::Result<Frame> exchange(std::string_view frame);

  std::unique_ptr<platform::Process> cmd_;
  platform::UniqueFd input_;
  platform::UniqueFd output_;
  platform::UniqueFd errors_;
  core::Event done_;
  std::once_flag closeOnce_;
  std::mutex mu_;  // held for the whole of one exchange
  platform::HandleReader replies_;  // of output_; keeps what it read ahead from one exchange to the next
  uint64_t serial_ = 0;
  const core::Clock::duration timeout_;
  const core::Clock::duration closeWait_;
  DiagnosticTail diagnostic_;
  core::Event copied_;  // standard error has been read to its end

  // Declared last, so that they end before the members they use go away. A request is written and its
  // reply read on the requester's own thread (a hand-over to a thread of its own cost more than the
  // exchange itself); a request that ends early kills the process, which ends a blocked write or read.
  std::jthread copier_;
  std::jthread waiter_;
};

// Keeps, in order and unchanged, the entries of `environment` ("NAME=value") whose name is one of the
// few a GPU runtime needs (compared in upper case), and appends the thread settings of the runtime.
std::vector<std::string> nativeEnvironment(const std::vector<std::string>& environment, int64_t threads);

// The runtime's command line for `config`: "--model", the stage file, "--context", "--slots",
// "--threads" and "--gpu-layers" with the configured numbers in decimal. Every launch of the stage
// runtime uses it, so the runtime is always started with what the configuration says.
std::vector<std::string> nativeArguments(const Config& config);

// The one way the stage runtime is started: `config.Runtime` with nativeArguments(config) and exactly
// `environment`, in the runtime's own folder, contained in a job of its own. Any failure is
// nativeStageUnavailable(), with nothing left running.
core::Result<std::unique_ptr<NativeProcess>> launchNativeWith(const Config& config,
                                                              const std::vector<std::string>& environment,
                                                              core::Clock::duration requestLimit,
                                                              core::Clock::duration closeWait = kNativeCloseWait);

// The default launcher of the stage worker: launchNativeWith the environment that nativeEnvironment
// makes of this process's own and the configured threads, and a 120-second request limit.
core::Result<std::unique_ptr<StageProcess>> launchNative(const Config& config);

// `err` with the process's diagnostic output attached (the token replaced by "[redacted]"), when the
// process keeps diagnostics and they are not empty; otherwise `err` itself.
core::Error withDiagnostics(const core::Error& err, const StageProcess& process, std::string_view token);

}  // namespace residentclient
