#pragma once

// The provider's folders in the user's profile, and creating private folders.
//
// Contract: errors carry the system's reason (system_error.h) or say which setting is missing.
// Thread-safety: the functions keep no state; they read the environment, which nothing changes after
// start.

#include <filesystem>

#include "core/error.h"

namespace platform {

// The user's local cache directory: $XDG_CACHE_HOME when set to an absolute path, else ~/.cache.
core::Result<std::filesystem::path> userCacheDir();

// Creates `dir` with every missing parent, each new folder with permission 0700.
core::Result<void> createPrivateDirs(const std::filesystem::path& dir);

}  // namespace platform
