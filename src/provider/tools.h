#pragma once

namespace provider {

// The programs the provider runs, by their file names on this platform.
inline constexpr const char* kLlamaServerExe = "llama-server";
inline constexpr const char* kRpcServerExe = "ggml-rpc-server";
inline constexpr const char* kStageRuntimeExe = "tessaryn-stage";

}  // namespace provider
