#pragma once

// The program's regular expressions (device lines, offload reports, job ids), compiled
// once for the whole process with RE2, whose matching time stays linear in the input: they read text from
// drivers, the runtime and the coordinator. A pattern that does not compile is a fault of the build, so it
// ends the process; compilePatterns() at start-up makes that happen before anything else runs. The compiled
// set lives until exit and is never changed: thread-safe.

#include <re2/re2.h>

namespace provider {

struct Patterns {
  static RE2::Options bytewise() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }

  RE2 deviceID{R"(^Vulkan[0-9]{1,3}$)"};
  RE2 offload{R"((?i)\boffloaded\s+([0-9]+)\s*/\s*([0-9]+)\s+layers\s+to\s+GPU\b)"};
  RE2 modelBuffer{R"(\b(Vulkan[0-9]+)\s+model buffer size\s*=\s*([0-9]+(?:[.,][0-9]+)?)\s+MiB\b)"};
  RE2 terminalSequence{R"(\x1b\[[0-?]*[ -/]*[@-~])"};
  RE2 jobID{R"(^0x[a-f0-9]{64}$)"};
  RE2 memoryReading{R"(\(([0-9]+) MiB, ([0-9]+) MiB free\))"};
  // Read byte by byte (Latin-1): a driver's description may hold bytes that are not UTF-8, and in UTF-8
  // mode "." would not match them, so the whole device would vanish. parseDevices repairs the name.
  RE2 deviceLine{R"((?m)^\s*(Vulkan[0-9]+):\s*(.+)$)", bytewise()};
};

const Patterns& patterns();

// Compiles the patterns; prints the failure and exits when one does not compile.
void compilePatterns();

}  // namespace provider
