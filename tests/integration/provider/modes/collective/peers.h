#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "support/socket_io.h"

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

// Exact reads and the peer's end, with the tests' default time limits.
using testsupport::peerClosed;
using testsupport::readExact;

// The processes that run the program at `program` (by their executable's path).
std::vector<platform::ProcessId> processesOf(const std::filesystem::path& program);
// Whether a process runs the program at `program`.
inline bool running(const std::filesystem::path& program) { return !processesOf(program).empty(); }
// Ends process `pid` at once, as a crash would; false when the system refused.
bool killProcess(platform::ProcessId pid);

}  // namespace collectivetest
