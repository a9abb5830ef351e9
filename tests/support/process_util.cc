/*
 * Reads child output through blocking platform calls and polls for process exit. Both readLine
 * forms share nextLine: with a deadline it waits for readiness before each byte, and without one
 * the read itself blocks. processGone repeats the check in ended until it succeeds or time runs
 * out.
 */
#include "support/process_util.h"

#ifndef _WIN32
#include <signal.h>
#endif

#include <fstream>
#include <thread>

#include "core/context.h"
#include "platform/io.h"

namespace testsupport {

std::string readAll(platform::UniqueFd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = platform::readSome(fd.get(), buf);
    // End of file and a read error both stop here, returning what was read so far. The descriptor
    // is owned by the parameter and closes with it.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

namespace {

// Whether `fd` has something to read (or has ended) before `deadline`. The platform's wait is woken by
// an event that the deadline signals, so this works for pipes on every system.
bool readable(platform::NativeHandle fd, std::chrono::steady_clock::time_point deadline) {
  auto wake = platform::makeWakeEvent();
  if (!wake) return false;
  auto [ctx, cancel] = core::withDeadline(core::Context::background(), deadline);
  // The registration must live through the wait. Being declared after wake, it is destroyed before
  // the event it signals.
  auto reg = ctx.onDone([w = wake->get()] { platform::signalWake(w); });
  return platform::waitReadable(fd, wake->get()) == platform::Readiness::readable;
}

std::optional<std::string> nextLine(platform::NativeHandle fd,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string line;
  for (;;) {
    // Without a deadline the read itself waits.
    if (deadline && !readable(fd, *deadline)) return std::nullopt;
    // Reading one byte at a time leaves everything after the line feed in the descriptor for the
    // next call. The deadline is absolute, so a slow trickle of bytes does not extend it.
    char c;
    auto n = platform::readSome(fd, std::span(&c, 1));
    if (!n || *n != 1) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

#ifndef _WIN32
bool ended(platform::ProcessId pid) {
  // Signal 0 delivers nothing and only checks the process number; any failure counts as ended.
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the command name, which is in parentheses and may contain some
  // itself, so the last one is searched: in "12 (a) b) Z 1" the state is Z. Missing text means the
  // process vanished after the kill check.
  auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}
#endif

}  // namespace

std::optional<std::string> readLine(platform::NativeHandle fd, std::chrono::milliseconds timeout) {
  return nextLine(fd, std::chrono::steady_clock::now() + timeout);
}

// An empty line and the end of the stream look the same to the caller here.
std::string readLine(const platform::UniqueFd& fd) { return nextLine(fd.get(), std::nullopt).value_or(""); }

#ifndef _WIN32
platform::ProcessSpec shellScript(const std::string& script) {
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

bool processGone(platform::ProcessId pid, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Checked before the clock, so even a zero wait looks once.
    if (ended(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
#endif

}  // namespace testsupport
