#pragma once

// The outside programs the provider runs and the one llama.cpp release it is built for: their
// command lines and the RPC protocol are that release's, so nothing else is accepted.

#include "platform/paths.h"

namespace provider {

// The programs the provider runs, by their file names on this platform.
inline constexpr const char* kLlamaServerExe = platform::kExecutablesHaveSuffix ? "llama-server.exe" : "llama-server";
inline constexpr const char* kRpcServerExe = platform::kExecutablesHaveSuffix ? "ggml-rpc-server.exe" : "ggml-rpc-server";
inline constexpr const char* kStageRuntimeExe = platform::kExecutablesHaveSuffix ? "tessaryn-stage.exe" : "tessaryn-stage";

// The pinned llama.cpp release: its build number and the commit it was built from, as
// "llama-server --version" prints them ("version: 10107 (c0bc8591e)").
inline constexpr int kLlamaBuild = 10107;
inline constexpr const char* kLlamaCommit = "c0bc8591e";
inline constexpr const char* kLlamaRelease = "b10107";

}  // namespace provider
