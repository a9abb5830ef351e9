#include "rpc_process.h"

#include <unistd.h>

#include "support/process_util.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fakestest {

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

RpcServerProcess RpcServerProcess::start(const std::vector<std::string>& environment, std::vector<std::string> args) {
  RpcServerProcess p;
  platform::ProcessSpec spec;
  spec.program = testsupport::binDir() / "ggml-rpc-server";
  spec.args = std::move(args);
  spec.environment = environmentWith(environment);
  spec.out = platform::Stdio::pipe;
  auto started = platform::startProcess(spec);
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
