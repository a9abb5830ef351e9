#pragma once

// The install manifest: the pinned runtime archive for this platform and the test model, compiled into the
// program so that what gets installed is fixed by the release, never chosen at run time. A manifest without
// this platform's archive is refused rather than answered with another platform's. The embedded one is
// read once and immutable afterwards (thread-safe); an unusable one is a fault of the build and ends the
// process.

#include <string_view>

#include "core/error.h"
#include "provider/setup/download.h"

namespace provider {

// The pinned base artifacts: this platform's GPU runtime archive and the small test model.
struct InstallManifest {
  Artifact runtime;
  Artifact model;
};

// The platform whose runtime archive this build installs: "linux-x64" for the x86-64 Linux build; empty
// for the Windows build, whose archive is the manifest's plain "runtime" member.
#if defined(_WIN32)
inline constexpr std::string_view kRuntimePlatform = "";
#elif defined(__x86_64__)
inline constexpr std::string_view kRuntimePlatform = "linux-x64";
#elif defined(__aarch64__)
inline constexpr std::string_view kRuntimePlatform = "linux-arm64";
#else
inline constexpr std::string_view kRuntimePlatform = "unknown";
#endif

// Reads a manifest: a JSON object with the members "runtime" (the Windows runtime archive), "model" and,
// for the other platforms, "platformRuntimes", an object from a platform name to its runtime archive;
// each archive and the model an object with "url", "sha256" and "size". For a non-empty `platform` the
// runtime is that platform's entry, and a manifest without one is refused (naming the platform), never
// answered with another platform's archive.
core::Result<InstallManifest> decodeInstallManifest(std::string_view json, std::string_view platform = kRuntimePlatform);

// The manifest compiled into the program ("manifest.json" of the release data). The program cannot run
// without it: a missing or malformed one ends the process.
const InstallManifest& manifest();

}  // namespace provider
