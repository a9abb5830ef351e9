/*
 * Runs the model server's device listing, turns its text into devices, and watches a running
 * server's log for proof that the GPU is in use. runDeviceListing starts the child with the
 * environment filtered by modelEnvironment and collects its output in a RuntimeLog; parseDevices
 * is a separate step for the caller. waitForGPU only reads the log it is given, so something else
 * must be filling it meanwhile.
 */
#include "provider/gpu/devices.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/utf8.h"
#include "platform/containment.h"
#include "platform/environment.h"
#include "provider/gpu/patterns.h"
#include "provider/gpu/tools.h"

namespace provider {

namespace {

constexpr auto kProofPoll = std::chrono::milliseconds(50);

}  // namespace

std::vector<Device> parseDevices(std::string_view text) {
  std::vector<Device> devices;
  const RE2& line = patterns().deviceLine;
  re2::StringPiece whole(text.data(), text.size());
  // Group 0 is the whole match, group 1 the device id and group 2 its description.
  re2::StringPiece groups[3];
  // Matching on the whole text from a position keeps "^" true to real line starts.
  for (std::size_t pos = 0; pos < text.size() && line.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, 3);) {
    // The name is shown and sent as text: stray bytes of a driver's description become U+FFFD.
    std::string_view name = core::trimSpace(std::string_view(groups[2].data(), groups[2].size()));
    devices.push_back(Device{std::string(groups[1]), core::toValidUTF8(name)});
    // The groups point into `text`, so the difference is an offset: a match that ends at byte 40
    // makes the search go on from 40.
    pos = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
  }
  return devices;
}

std::vector<std::string> modelEnvironment(const std::vector<std::string>& entries) {
  // Entries for which the function returns true are kept: "PATH=/bin" stays and "LLAMA_ARG_PORT=1"
  // goes.
  return platform::filterEnvironment(entries, [](std::string_view name) {
    return !name.starts_with("LLAMA_ARG_") && !name.starts_with("LLAMA_LOG_");
  });
}

std::vector<std::string> processEnvironment() {
  return platform::processEnvironment();
}

core::Result<std::string> runDeviceListing(const core::Context& ctx, const std::filesystem::path& runtimeDir) {
  platform::ProcessSpec spec;
  spec.program = runtimeDir / kLlamaServerExe;
  spec.args = {"--list-devices", "--log-colors", "off"};
  spec.environment = modelEnvironment(processEnvironment());
  spec.out = platform::Stdio::pipe;
  // Sends stderr into the same pipe, so one copier collects both streams.
  spec.errToOut = true;
  // Contained like every other child: a driver that hangs in the listing must not outlive the provider.
  auto proc = platform::protectCommand(std::move(spec));
  if (!proc) return core::fail(proc.error());
  auto log = std::make_shared<RuntimeLog>();
  // Copying has to start before the wait: a child blocks on a full pipe, and the wait would then
  // not end.
  LogCopier copier((*proc)->takeStdout(), log);
  (*proc)->killWhenDone(ctx);
  platform::ExitStatus status = (*proc)->wait();
  // Finishing the copier comes before reading the log, so that the text holds the output up to its
  // end.
  copier.finish();
  if (!status.success()) return core::fail(std::string(kLlamaServerExe) + " --list-devices: " + status.text());
  return log->text();
}

bool waitForGPU(const core::Context& ctx, const RuntimeLog& log, const std::string& device, core::Clock::duration limit) {
  auto bounded = core::withTimeout(ctx, limit);
  for (;;) {
    // The log is looked at before the first pause, so proof that is already there succeeds without
    // delay.
    if (log.gpuReady(device)) return true;
    if (!core::pause(bounded.ctx, kProofPoll)) return false;
  }
}

bool runtimeInstalled(const std::filesystem::path& dataDir) {
  std::error_code ec;
  // With an error code passed, a file system error reads as "not installed" instead of throwing.
  return std::filesystem::exists(dataDir / "runtime" / kLlamaServerExe, ec);
}

}  // namespace provider
