/*
 * Gives tests the other end of a connection: a loopback listener, bounded reads and close checks
 * on a socket, and an RPC server process to dial. Socket waits go through one poll helper, so a
 * silent peer costs a timeout and not a hang. Starting the server borrows a port number from a
 * short-lived listener.
 */
#include "peers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/context.h"
#include "net/tcp.h"
#include "provider/gpu.h"
#include "support/temp_dir.h"

namespace collectivetest {

namespace {

// Also true at end of stream or on a socket error; the recv or accept that follows tells which.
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

// The temporary listener is destroyed when the statement ends, which frees the port for another
// process to bind.
uint16_t unusedPort() { return Listener().port(); }

std::optional<std::string> readExact(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(fd, left)) return std::nullopt;
    char buf[65536];
    // Asking for no more than is missing leaves later bytes in the socket: for n = 70000, after
    // 65536 bytes the next call asks for at most 4464.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Unread data counts as still open: one byte of it is consumed and the answer is false.
bool peerClosed(int fd, std::chrono::milliseconds timeout) {
  if (!readable(fd, timeout)) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

RpcServer RpcServer::start(const std::vector<std::string>& extraEnvironment) {
  RpcServer server;
  uint16_t port = unusedPort();
  platform::ProcessSpec spec;
  spec.program = testsupport::binDir() / "ggml-rpc-server";
  spec.args = {"--host", "127.0.0.1", "--port", std::to_string(port), "--device", "Vulkan0", "--threads", "2"};
  auto env = provider::processEnvironment();
  env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
  spec.environment = env;
  auto started = platform::startProcess(spec);
  if (!started) return server;
  server.process = std::move(*started);
  // A started process is not yet a listening one, so the port is set only after a dial succeeds.
  for (int i = 0; i < 200; ++i) {
    if (net::dialTCP(core::Context::background(), "127.0.0.1", port, std::chrono::milliseconds(200))) {
      server.port = port;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return server;
}

bool running(const std::filesystem::path& program) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code linkError;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
    if (!linkError && exe == program) return true;
  }
  return false;
}

}  // namespace collectivetest
