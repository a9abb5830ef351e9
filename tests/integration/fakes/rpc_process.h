#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace fakestest {

// The fake ggml-rpc-server started as the provider starts it (on an OS-chosen port), with extra
// environment entries; `port` is 0 when it did not come up.
struct RpcServerProcess {
  std::unique_ptr<platform::Process> process;
  platform::UniqueFd output;
  uint16_t port = 0;

  static RpcServerProcess start(const std::vector<std::string>& environment,
                                std::vector<std::string> args = {"--host", "127.0.0.1", "--port", "0", "--device", "Vulkan0",
                                                                 "--threads", "2"});
};

// The provider's environment plus `extra`.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra);

}  // namespace fakestest
