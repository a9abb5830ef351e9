#include "residentclient/native.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cctype>
#include <cerrno>

#include "core/path_text.h"
#include "platform/environment.h"
#include "platform/io.h"
#include "residentclient/config.h"
#include "residentclient/errors.h"
#include "residentclient/patterns.h"
#include "residentclient/process.h"

namespace residentclient {

namespace {

// Releases the pipe behind `fd` (the runtime sees the end of its input; a blocked read of its output sees
// the end once the runtime is gone), while the handle stays valid until the owner closes it, so an
// exchange still using it can never reach a file that reused the number.
void retire(const platform::UniqueFd& fd) {
  if (fd.valid()) platform::redirectToNull(fd.get());
}

}  // namespace

NativeProcess::NativeProcess(std::unique_ptr<platform::Process> cmd, core::Clock::duration timeout,
                             core::Clock::duration closeWait)
    : cmd_(std::move(cmd)),
      input_(cmd_->takeStdin()),
      output_(cmd_->takeStdout()),
      errors_(cmd_->takeStderr()),
      replies_(output_.get()),
      timeout_(timeout),
      closeWait_(closeWait) {
  copier_ = std::jthread([this] {
    std::array<char, 32768> buf;
    for (;;) {
      auto n = platform::readSome(errors_.get(), buf);
      if (!n || *n == 0) break;
      diagnostic_.Write(std::string_view(buf.data(), *n));
    }
    copied_.set();
  });
  waiter_ = std::jthread([this] {
    cmd_->wait();
    copied_.wait();
    done_.set();
  });
}

NativeProcess::~NativeProcess() { close(); }

void NativeProcess::close() {
  std::call_once(closeOnce_, [this] {
    retire(input_);
    cmd_->kill();
    if (!done_.waitFor(closeWait_)) {
      cmd_->kill();
      done_.wait();
    }
    retire(output_);
  });
}

core::Result<Frame> NativeProcess::request(const core::Context& ctx, const Header& header, std::string_view payload) {
  std::lock_guard lock(mu_);
  if (done_.isSet()) return core::fail(nativeStageUnavailable());
  std::string id = "n" + std::to_string(++serial_);
  Header request = header;
  request.insert_or_assign("id", Value(id));
  auto frame = encodeFrame(request, payload);
  if (!frame) return core::fail(frame.error());

  // Too late, or the caller gave up: only stopping the process ends a write or read blocked on its pipes.
  // The callback runs on the cancelling thread (or here, when the context has already ended).
  auto limit = core::withTimeout(ctx, timeout_);
  std::atomic<bool> late = false;
  core::Result<Frame> got = core::fail(nativeStageUnavailable());
  {
    core::Registration stop = limit.ctx.onDone([this, &late] {
      late.store(true, std::memory_order_relaxed);
      cmd_->kill();
    });
    if (!late.load(std::memory_order_relaxed)) got = exchange(*frame);
  }  // from here on the callback is not running and will not run
  if (late.load(std::memory_order_relaxed) || !got) {
    close();
    return core::fail(nativeStageUnavailable());
  }
  Frame reply = std::move(*got);
  const Value* ok = lookup(reply.Header, "ok");
  if (text(reply.Header, "id") != id || ok == nullptr || ok->boolean() == nullptr) {
    close();
    return core::fail(nativeStageUnavailable());
  }
  if (!*ok->boolean()) {
    std::string_view code = text(reply.Header, "error");
    return core::fail(makeNativeRequestError(validErrorCode(code) ? std::string(code) : "stage_request_failed"));
  }
  const Value* callerId = lookup(header, "id");
  reply.Header.insert_or_assign("id", callerId != nullptr ? *callerId : Value());
  return reply;
}

core::Result<Frame> NativeProcess::exchange(std::string_view frame) {
  platform::HandleWriter in(input_.get());
  if (auto written = in.write(frame); !written) return core::fail(written.error());
  return readFrame(replies_);
}

std::vector<std::string> nativeEnvironment(const std::vector<std::string>& environment, int64_t threads) {
  static constexpr std::array<std::string_view, 14> kept = {
      "PATH",    "HOME",        "LD_LIBRARY_PATH", "CUDA_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES",
      "VK_ICD_FILENAMES", "SYSTEMROOT", "SYSTEMDRIVE", "WINDIR", "TMPDIR", "TEMP", "TMP", "APPDATA", "LOCALAPPDATA"};
  std::vector<std::string> out = platform::keepNamed(environment, kept);
  out.push_back("CUDA_CACHE_DISABLE=1");
  out.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
  out.push_back("OPENBLAS_NUM_THREADS=" + std::to_string(threads));
  return out;
}

std::vector<std::string> nativeArguments(const Config& config) {
  return {"--model",   core::utf8Of(config.Model),      "--context",    std::to_string(config.Context),
          "--slots",   std::to_string(config.Slots),     "--threads",    std::to_string(config.Threads),
          "--gpu-layers", std::to_string(config.GPULayers)};
}

core::Result<std::unique_ptr<NativeProcess>> launchNativeWith(const Config& config,
                                                              const std::vector<std::string>& environment,
                                                              core::Clock::duration requestLimit,
                                                              core::Clock::duration closeWait) {
  // Why the start failed is not passed on: the caller only needs to know the runtime is unusable.
  auto cmd = startContained(config.Runtime, nativeArguments(config), environment, config.Runtime.parent_path());
  if (!cmd) return core::fail(nativeStageUnavailable());
  return std::unique_ptr<NativeProcess>(new NativeProcess(std::move(*cmd), requestLimit, closeWait));
}

core::Result<std::unique_ptr<StageProcess>> launchNative(const Config& config) {
  auto proc = launchNativeWith(config, nativeEnvironment(platform::processEnvironment(), config.Threads),
                               kNativeRequestLimit);
  if (!proc) return core::fail(proc.error());
  return std::unique_ptr<StageProcess>(std::move(*proc));
}

core::Error withDiagnostics(const core::Error& err, const StageProcess& process, std::string_view token) {
  auto text = process.diagnostics();
  if (!text) return err;
  static constexpr std::string_view redacted = "[redacted]";
  if (!token.empty()) {
    for (auto at = text->find(token); at != std::string::npos; at = text->find(token, at + redacted.size())) {
      text->replace(at, token.size(), redacted);
    }
  }
  if (text->empty()) return err;
  return makeDiagnosticError(err, std::move(*text));
}

}  // namespace residentclient
