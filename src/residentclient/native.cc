#include "residentclient/native.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "residentclient/config.h"
#include "residentclient/errors.h"
#include "residentclient/patterns.h"
#include "residentclient/process.h"

extern char** environ;

namespace residentclient {

namespace {

// Makes `fd` refer to /dev/null instead of its pipe. The pipe end is released (the runtime sees the end
// of its input; a blocked read of its output sees the end once the runtime is gone), while the number
// stays valid until the owner closes it, so an exchange still using it can never reach a file that
// reused the number.
void retire(const platform::UniqueFd& fd) {
  if (!fd.valid()) return;
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  dup3(null, fd.get(), O_CLOEXEC);
  close(null);
}

// A write to a pipe whose reader is gone must fail with an error on this thread, not end the program.
void blockBrokenPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

nativeProcess::nativeProcess(std::unique_ptr<platform::Process> cmd, core::Clock::duration timeout,
                             core::Clock::duration closeWait)
    : cmd_(std::move(cmd)), timeout_(timeout), closeWait_(closeWait) {
  input_ = cmd_->takeStdin();
  output_ = cmd_->takeStdout();
  errors_ = cmd_->takeStderr();
  copier_ = std::jthread([this] {
    std::array<char, 32768> buf;
    for (;;) {
      ssize_t n = read(errors_.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      diagnostic_.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    copied_.set();
  });
  waiter_ = std::jthread([this] {
    cmd_->wait();
    copied_.wait();
    done_.set();
  });
  exchanger_ = std::jthread([this] {
    blockBrokenPipeSignal();
    fdWriter in(input_.get());
    fdReader out(output_.get());
    while (auto frame = exchanges_.receive()) {
      auto written = writeFull(in, **frame);
      outcomes_.trySend(written ? readFrame(out) : core::fail(written.error()));
    }
  });
}

nativeProcess::~nativeProcess() {
  Close();
  exchanges_.close();
}

void nativeProcess::Close() {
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

core::Result<Frame> nativeProcess::Request(const core::Context& ctx, const Header& header, std::string_view payload) {
  std::lock_guard lock(mu_);
  if (done_.isSet()) return core::fail(nativeStageUnavailable());
  std::string id = "n" + std::to_string(++serial_);
  Header request = header;
  request.insert_or_assign("id", Value(id));
  auto frame = encodeFrame(request, payload);
  if (!frame) return core::fail(frame.error());

  // Every exchange's outcome is taken before the next exchange starts (each path below waits for it),
  // so the exchange thread is free and both channels are empty here.
  exchanges_.trySend(&*frame);

  auto limit = core::withTimeout(ctx, timeout_);
  auto got = outcomes_.receive(limit.ctx);
  if (!got) {
    // Too late, or the caller gave up: only stopping the process ends the exchange.
    Close();
    outcomes_.receive();
    return core::fail(nativeStageUnavailable());
  }
  if (!*got) {
    Close();
    return core::fail(nativeStageUnavailable());
  }
  Frame reply = std::move(**got);
  const Value* ok = lookup(reply.Header, "ok");
  if (text(reply.Header, "id") != id || ok == nullptr || ok->boolean() == nullptr) {
    Close();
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

std::vector<std::string> nativeEnvironment(const std::vector<std::string>& environment, int64_t threads) {
  static constexpr std::array<std::string_view, 14> kept = {
      "PATH",    "HOME",        "LD_LIBRARY_PATH", "CUDA_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES",
      "VK_ICD_FILENAMES", "SYSTEMROOT", "SYSTEMDRIVE", "WINDIR", "TMPDIR", "TEMP", "TMP", "APPDATA", "LOCALAPPDATA"};
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (std::ranges::find(kept, upper(std::string_view(entry).substr(0, eq))) != kept.end()) out.push_back(entry);
  }
  out.push_back("CUDA_CACHE_DISABLE=1");
  out.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
  out.push_back("OPENBLAS_NUM_THREADS=" + std::to_string(threads));
  return out;
}

core::Result<std::unique_ptr<nativeProcess>> startNativeIn(const std::filesystem::path& executable,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& environment,
                                                           core::Clock::duration requestLimit,
                                                           const std::filesystem::path& workingDir,
                                                           core::Clock::duration closeWait) {
  // Why the start failed is not passed on: the caller only needs to know the runtime is unusable.
  auto cmd = startContained(executable, args, environment, workingDir);
  if (!cmd) return core::fail(nativeStageUnavailable());
  return std::unique_ptr<nativeProcess>(new nativeProcess(std::move(*cmd), requestLimit, closeWait));
}

core::Result<std::unique_ptr<nativeProcess>> startNative(const std::filesystem::path& executable,
                                                         const std::vector<std::string>& args,
                                                         const std::vector<std::string>& environment,
                                                         core::Clock::duration requestLimit,
                                                         core::Clock::duration closeWait) {
  return startNativeIn(executable, args, environment, requestLimit, executable.parent_path(), closeWait);
}

core::Result<std::unique_ptr<stageProcess>> launchNative(const Config& config) {
  std::vector<std::string> current;
  for (char** e = environ; *e != nullptr; ++e) current.emplace_back(*e);
  std::vector<std::string> args = {"--model",   config.Model.string(),           "--context",
                                   std::to_string(config.Context), "--slots",  std::to_string(config.Slots),
                                   "--threads", std::to_string(config.Threads), "--gpu-layers",
                                   std::to_string(config.GPULayers)};
  auto proc = startNative(config.Runtime, args, nativeEnvironment(current, config.Threads), kNativeRequestLimit);
  if (!proc) return core::fail(proc.error());
  return std::unique_ptr<stageProcess>(std::move(*proc));
}

core::Error withDiagnostics(const core::Error& err, const stageProcess& process, std::string_view token) {
  auto text = process.Diagnostics();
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
