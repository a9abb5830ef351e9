#pragma once

// A llama.cpp folder that the user already has, used instead of the pinned download when the user asks
// for it (--llama-dir or TESSARYN_LLAMA_DIR). The provider's argument lists and the RPC protocol are
// those of the pinned release, so the folder is accepted only when its llama-server reports exactly that
// release; nothing in it is copied or changed.
//
// Errors (texts shown on the console and in the panel): the folder or its llama-server is missing, the
// program cannot be run or ends with an error, or it reports no version or another one. Thread-safe.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace provider {

// The environment variable that names a user-supplied llama.cpp folder.
inline constexpr const char* kLlamaDirVariable = "TESSARYN_LLAMA_DIR";

// Checks the output of "llama-server --version" (standard output and error together): it must hold a
// line "version: <build> (<commit>)" with the pinned build number and commit (either hash may be the
// longer one). Returns the version as "b<build> (<commit>)".
core::Result<std::string> checkLlamaVersion(std::string_view output);

// Runs "<dir>/llama-server --version" (bounded in time, the runtime's usual environment) and checks what
// it prints. Returns the folder as an absolute path.
core::Result<std::filesystem::path> verifyUserRuntime(const core::Context& ctx, const std::filesystem::path& dir);

}  // namespace provider
