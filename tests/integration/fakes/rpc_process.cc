/*
 * Launches the server binary from the test directory with its stdout piped, then reads that output
 * until a line names the endpoint, which is how the port chosen by the system becomes known.
 */
#include "rpc_process.h"

#include "platform/environment.h"
#include "platform/paths.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace fakestest {

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env = platform::processEnvironment();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

RpcServerProcess RpcServerProcess::start(const std::vector<std::string>& environment, std::vector<std::string> args) {
  RpcServerProcess p;
  platform::ProcessSpec spec;
  spec.program = testsupport::binDir() / (std::string("ggml-rpc-server") + platform::kExecutableSuffix);
  spec.args = std::move(args);
  spec.environment = environmentWith(environment);
  spec.out = platform::Stdio::pipe;
  auto started = platform::startProcess(spec);
  // Here process stays null. A server that starts but never names its endpoint leaves process set
  // and port 0, so its exit code can still be read.
  if (!started) return p;
  p.process = std::move(*started);
  p.output = p.process->takeStdout();
  constexpr std::string_view marker = "endpoint       : ";
  while (auto line = testsupport::readLine(p.output.get(), std::chrono::seconds(10))) {
    auto at = line->find(marker);
    if (at == std::string::npos) continue;
    auto colon = line->rfind(':');
    p.port = static_cast<uint16_t>(std::stoi(line->substr(colon + 1)));
    break;
  }
  return p;
}

}  // namespace fakestest
