#pragma once

// The provider's command line: what a user may ask for when starting it, its usage and version texts.
// Pure functions, thread-safe. A wrong command line is an error value whose text names the problem; the
// caller prints it with the usage and exits with status 2.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace provider {

struct Options {
  bool help = false;
  bool version = false;
  // The loopback port of the control panel; none: one the system chooses.
  std::optional<uint16_t> port;
  // A llama.cpp folder to use instead of the pinned download; empty: the pinned runtime.
  std::filesystem::path llamaDir;
};

// Reads the arguments after the program name, UTF-8 text like `llamaDirFromEnvironment`, the value of
// TESSARYN_LLAMA_DIR (none when unset); --llama-dir wins over it. Options take their value as the next
// argument or after "=" ("--port 8080", "--port=8080").
core::Result<Options> parseOptions(const std::vector<std::string>& args,
                                   const std::optional<std::string>& llamaDirFromEnvironment);

// The --help text: usage, every option and the environment variables the provider reads.
std::string usageText();

// The --version text: the provider's version and the llama.cpp release it runs.
std::string versionText();

}  // namespace provider
