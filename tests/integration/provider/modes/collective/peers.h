#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace collectivetest {

inline const std::string kToken(64, 'a');
inline const std::string kPayout = "0x" + std::string(40, '1');

// A loopback listener standing in for the local RPC server.
class Listener {
 public:
  Listener();
  uint16_t port() const { return port_; }
  // The next connection; invalid when none came within `timeout`.
  platform::UniqueFd accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  platform::UniqueFd fd_;
  uint16_t port_ = 0;
};

// A loopback port with nothing listening on it.
uint16_t unusedPort();

// Exactly `n` bytes from a socket; nothing when it closed or `timeout` passed first.
std::optional<std::string> readExact(int fd, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Whether the peer closed the socket within `timeout`, with no data first.
bool peerClosed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The processes that run the program at `program` (by their executable's path).
std::vector<pid_t> processesOf(const std::filesystem::path& program);
// Whether a process runs the program at `program`.
inline bool running(const std::filesystem::path& program) { return !processesOf(program).empty(); }

}  // namespace collectivetest
