#include "peers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "net/tcp.h"

namespace collectivetest {

namespace {

bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

Listener::Listener() {
  auto listener = net::listenLoopback(8);
  if (!listener) throw std::runtime_error("cannot listen on the loopback interface");
  fd_ = std::move(listener->fd);
  port_ = listener->port;
}

platform::UniqueFd Listener::accept(std::chrono::milliseconds timeout) {
  if (!readable(fd_.get(), timeout)) return platform::UniqueFd();
  return platform::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

uint16_t unusedPort() { return Listener().port(); }

std::optional<std::string> readExact(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(fd, left)) return std::nullopt;
    char buf[65536];
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

bool peerClosed(int fd, std::chrono::milliseconds timeout) {
  if (!readable(fd, timeout)) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

std::vector<pid_t> processesOf(const std::filesystem::path& program) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code linkError;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
    if (linkError || exe != program) continue;
    try {
      pids.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    } catch (const std::exception&) {
      // "self" and "thread-self" name this process, which does not run the program.
    }
  }
  return pids;
}

}  // namespace collectivetest
