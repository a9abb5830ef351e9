/*
 * Starts the server program on a free loopback port, then dials it until a connection succeeds.
 * The outcome is read from the returned fields. A null process means nothing was started; a
 * process with port 0 means it started but no dial got through.
 */
#include "support/rpc_server.h"

#include <chrono>
#include <thread>

#include "core/context.h"
#include "net/tcp.h"
#include "provider/gpu/devices.h"
#include "provider/gpu/tools.h"
#include "support/temp_dir.h"

namespace testsupport {

RpcServer RpcServer::start(const std::vector<std::string>& extraEnvironment) {
  RpcServer server;
  auto port = net::freeLoopbackPort();
  if (!port) return server;
  platform::ProcessSpec spec;
  spec.program = binDir() / provider::kRpcServerExe;
  spec.args = {"--host", "127.0.0.1", "--port", std::to_string(*port), "--device", "Vulkan0", "--threads", "2"};
  auto env = provider::processEnvironment();
  env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
  spec.environment = env;
  auto started = platform::startProcess(spec);
  if (!started) return server;
  server.process = std::move(*started);
  // The 200 rounds take about 10 s when each dial is refused at once, and about 50 s when each
  // uses its full 200 ms.
  for (int i = 0; i < 200; ++i) {
    if (net::dialTCP(core::Context::background(), "127.0.0.1", *port, std::chrono::milliseconds(200))) {
      server.port = *port;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return server;
}

}  // namespace testsupport
