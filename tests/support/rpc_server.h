#pragma once

// The fake llama.cpp RPC server (build/bin/ggml-rpc-server) as a child process of a test or benchmark,
// started the way the provider starts the real one. Not thread-safe; the child is killed and reaped when
// the object goes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace testsupport {

struct RpcServer {
  std::unique_ptr<platform::Process> process;
  uint16_t port = 0;  // 0 when the server did not come up
  // On a free loopback port, with the provider's environment plus `extraEnvironment`; waits until it
  // accepts connections.
  static RpcServer start(const std::vector<std::string>& extraEnvironment);
};

}  // namespace testsupport
