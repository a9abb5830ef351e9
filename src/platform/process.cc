// What a child process offers beyond starting, waiting and killing it, the same on every system.
#include "platform/process.h"

namespace platform {

void Process::killWhenDone(const core::Context& ctx) {
  killReg_ = ctx.onDone([this] { kill(); });
}

core::Result<ExitStatus> runProcess(const core::Context& ctx, const ProcessSpec& spec) {
  auto proc = startProcess(spec);
  if (!proc) return core::fail(proc.error());
  (*proc)->killWhenDone(ctx);
  return (*proc)->wait();
}

}  // namespace platform
