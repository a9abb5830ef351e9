/*
 * Fills a process specification from its arguments, with pipes for all three standard streams and
 * a process group of its own, and passes it to platform::protectCommand, whose result is returned
 * unchanged. On success the caller owns the process through the unique_ptr.
 */
#include "residentclient/process.h"

#include "platform/containment.h"

namespace residentclient {

core::Result<std::unique_ptr<platform::Process>> startContained(const std::filesystem::path& program,
                                                                const std::vector<std::string>& args,
                                                                const std::vector<std::string>& environment,
                                                                const std::filesystem::path& workingDir) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.environment = environment;
  spec.workingDir = workingDir;
  spec.in = platform::Stdio::pipe;
  spec.out = platform::Stdio::pipe;
  spec.err = platform::Stdio::pipe;
  spec.ownProcessGroup = true;
  return platform::protectCommand(std::move(spec));
}

}  // namespace residentclient
