#pragma once

// The provider's folders in the user's profile, and creating private folders.
//
// Contract: errors carry the system's reason (system_error.h) or say which setting is missing.
// Thread-safety: the functions keep no state; they read the environment, which nothing changes after
// start.

#include <filesystem>
#include <string>

#include "core/error.h"

namespace platform {

// The file-name ending of programs: ".exe" on Windows, none elsewhere.
#ifdef _WIN32
inline constexpr const char* kExecutableSuffix = ".exe";
#else
inline constexpr const char* kExecutableSuffix = "";
#endif
inline constexpr bool kExecutablesHaveSuffix = kExecutableSuffix[0] != '\0';

// The user's local cache directory: $XDG_CACHE_HOME when set to an absolute path, else ~/.cache. On
// Windows the local application-data folder: %LOCALAPPDATA% when set to an absolute path, else the
// known folder itself.
core::Result<std::filesystem::path> userCacheDir();

// The file of the running program.
core::Result<std::filesystem::path> currentProgram();

#ifndef _WIN32
// The first executable file `name` in the folders of PATH, as a shell finds it; empty when there is none.
// POSIX systems only: Windows programs start children by their full path.
std::filesystem::path findOnPath(const std::string& name);
#endif

// Creates `dir` with every missing parent, each new folder with permission 0700 (on Windows, the access
// list inherited from the user's profile).
core::Result<void> createPrivateDirs(const std::filesystem::path& dir);

}  // namespace platform
