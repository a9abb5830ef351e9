#pragma once

// One provider per data folder: an exclusive lock on "provider.lock" in the folder, held for the whole
// life of the process. Two providers of the same account would otherwise share every file in it, and each
// would remove or replace what the other is downloading, extracting or has just verified.
//
// Contract: lockDataFolder() takes the lock without waiting; the lock lasts as long as the returned handle
// (the process's end releases it, however the process ends). The handle is not inherited by children, so
// a child that outlives its provider never keeps the next provider out.
// Errors: dataFolderInUse() (wrapping a sentence for the console) when another open of the lock file
// holds it, in this process or another; otherwise "open <path>: <reason>" or "lock: <reason>" from the
// file system. Thread-safety: none needed; the entry calls it once.

#include <filesystem>

#include "core/error.h"
#include "platform/fd.h"

namespace provider {

inline constexpr const char* kDataFolderLockFile = "provider.lock";

// The error when another provider holds the data folder.
const core::Error& dataFolderInUse();

// Takes the data folder's lock: the returned handle holds it. A refusal because another provider holds it
// is an error that is(dataFolderInUse()), whose text names the folder and tells the user what to do.
core::Result<platform::UniqueFd> lockDataFolder(const std::filesystem::path& dir);

}  // namespace provider
