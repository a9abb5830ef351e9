/*
 * Turns a child's output into two things at once: a raw tail in b_ and facts taken from complete
 * lines. LogCopier::run reads the pipe and calls Write, which appends to both buffers under mu_
 * and passes each finished line to analyse; gpuReady and summary then read the counts and
 * per-device sums that analyse left. clear drops the text but not those facts, so both still
 * answer afterwards. The wake event ends the copier's thread after one last read of what the pipe
 * holds.
 */
#include "provider/gpu/runtime_log.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "platform/io.h"
#include "provider/gpu/patterns.h"

namespace provider {

namespace {

// The tail kept of the raw output: past the high mark it is cut to the low mark.
constexpr std::size_t kTailHigh = 65536;
constexpr std::size_t kTailLow = 32768;
// An unfinished line is cut the same way when it grows past its own marks.
constexpr std::size_t kPendingHigh = 16384;
constexpr std::size_t kPendingLow = 8192;

// Cutting only past the high mark, and then down to the low one, spares a copy on each small
// write: 65537 bytes shrink to the last 32768. `low` must not exceed `high`, or the subtraction
// could wrap.
void keepTail(std::string& s, std::size_t high, std::size_t low) {
  if (s.size() > high) s = s.substr(s.size() - low);
}

}  // namespace

std::size_t RuntimeLog::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (discard_) return bytes.size();
  b_.append(bytes);
  keepTail(b_, kTailHigh, kTailLow);
  pending_.append(bytes);
  std::size_t start = 0;
  // Only lines ended by a newline are analysed; the rest waits in pending_, so a report split
  // between two writes is still matched whole.
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    analyse(pending_.substr(start, nl - start));
  }
  pending_.erase(0, start);
  keepTail(pending_, kPendingHigh, kPendingLow);
  return bytes.size();
}

// Write calls this with mu_ held, so it must not lock again.
void RuntimeLog::analyse(std::string line) {
  const Patterns& p = patterns();
  RE2::GlobalReplace(&line, p.terminalSequence, "");
  int64_t layers = 0, total = 0;
  // A number too large for 64 bits does not parse, and the report is skipped.
  if (RE2::PartialMatch(line, p.offload, &layers, &total)) {
    layers_ = layers;
    total_ = total;
    sawOffload_ = true;
  }
  std::string deviceID, size;
  if (RE2::PartialMatch(line, p.modelBuffer, &deviceID, &size)) {
    for (char& c : size) {
      if (c == ',') c = '.';
    }
    double mib = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), mib);
    // A device may report several buffers, so sizes add up: "1050,25" has become "1050.25" and is
    // added to the device's sum.
    if (ec == std::errc() && end == size.data() + size.size()) buffers_[deviceID] += mib;
  }
}

std::string RuntimeLog::text() const {
  std::lock_guard lock(mu_);
  return b_;
}

bool RuntimeLog::gpuReady(const std::string& device) const {
  std::lock_guard lock(mu_);
  auto it = buffers_.find(device);
  return layers_ > 0 && layers_ == total_ && it != buffers_.end() && it->second > 0;
}

std::string RuntimeLog::summary(const std::string& device) const {
  std::lock_guard lock(mu_);
  std::string offload = sawOffload_ ? std::to_string(layers_) + "/" + std::to_string(total_) + " layers offloaded"
                                    : "offload report missing";
  auto it = buffers_.find(device);
  char mib[64];
  std::snprintf(mib, sizeof mib, "%.2f", it == buffers_.end() ? 0.0 : it->second);
  return device + ": " + offload + "; " + mib + " MiB of model weights on this device";
}

void RuntimeLog::clear() {
  std::lock_guard lock(mu_);
  std::string().swap(b_);
  std::string().swap(pending_);
  discard_ = true;
}

LogCopier::LogCopier(platform::UniqueFd pipe, std::shared_ptr<RuntimeLog> log)
    : pipe_(std::move(pipe)), wake_(platform::makeWakeEvent().value_or(platform::UniqueFd())), log_(std::move(log)) {
  (void)platform::setNonBlocking(pipe_.get());
  // Started last, since run uses the pipe, the wake event and the log at once.
  thread_ = std::jthread([this] { run(); });
}

LogCopier::~LogCopier() { finish(); }

void LogCopier::finish() {
  if (!thread_.joinable()) return;
  platform::signalWake(wake_.get());
  thread_.join();
}

void LogCopier::run() {
  std::vector<char> buffer(65536);
  // Reads what is there; false once the pipe has ended or failed.
  auto drain = [&] {
    for (;;) {
      auto n = platform::readAvailable(pipe_.get(), buffer);
      // An error gives false; nothing to read for now gives true, which sends run back to waiting.
      if (!n || !*n) return n.has_value();
      if (**n == 0) return false;
      log_->Write(std::string_view(buffer.data(), **n));
    }
  };
  for (;;) {
    auto ready = platform::waitReadable(pipe_.get(), wake_.get());
    if (ready == platform::Readiness::failed) return;
    if (ready == platform::Readiness::woken) {
      drain();
      return;
    }
    if (!drain()) return;
  }
}

}  // namespace provider
