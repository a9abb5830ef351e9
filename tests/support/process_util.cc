#include "support/process_util.h"

#include <signal.h>
#include <unistd.h>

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

std::string readLine(const platform::UniqueFd& fd) {
  std::string line;
  char c;
  while (read(fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

namespace {

bool ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

}  // namespace

bool processGone(pid_t pid, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (ended(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
