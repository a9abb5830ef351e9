#pragma once

// Hashing a file while reading it, in large blocks (models are gigabytes), with a hook before each read
// that lets the caller stop on Stop or when the file grows past its pin. The verification of installed
// files and the resumable downloads both use it, since they must hash exactly the bytes on disk. A failed
// read carries FileReadFailure, so that a caller tells it apart from its own stop. Reads move the
// descriptor's offset; thread-safe for distinct descriptors.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/background_sha256.h"
#include "core/error.h"
#include "core/sha256.h"
#include "platform/fd.h"

namespace provider {

// Models are read and received through this many bytes at a time: fewer system calls and wake-ups on
// multi-gigabyte files.
constexpr std::size_t kFileBufferSize = 1048576;

// A read of the file itself failed (as opposed to a check that stopped the reading).
struct FileReadFailure {};

// Adds everything from `fd`'s current position to its end to `hash`, reading `bufferSize` bytes at a
// time through one buffer, and returns the number of bytes read. `beforeRead`, when given, runs before
// every read with the bytes read so far and may stop the reading with its own error; a failed read
// returns an error carrying FileReadFailure.
core::Result<int64_t> hashFd(platform::NativeHandle fd, core::Sha256& hash, std::size_t bufferSize,
                             const std::function<core::Result<void>(int64_t readSoFar)>& beforeRead = {});
// The same with the hashing on its own thread, overlapping the reads.
core::Result<int64_t> hashFd(platform::NativeHandle fd, core::BackgroundSha256& hash, std::size_t bufferSize,
                             const std::function<core::Result<void>(int64_t readSoFar)>& beforeRead = {});

}  // namespace provider
