#include "support/process_util.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace testsupport {

std::string readAll(platform::UniqueFd fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

namespace {

// Whether `fd` has something to read (or has ended) before `deadline`; none: wait as long as it takes.
bool readable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int wait = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      wait = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

std::optional<std::string> nextLine(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string line;
  for (;;) {
    if (!readable(fd, deadline)) return std::nullopt;
    char c;
    if (::read(fd, &c, 1) != 1) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

bool ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

}  // namespace

std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
  return nextLine(fd, std::chrono::steady_clock::now() + timeout);
}

std::string readLine(const platform::UniqueFd& fd) { return nextLine(fd.get(), std::nullopt).value_or(""); }

bool processGone(pid_t pid, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (ended(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
