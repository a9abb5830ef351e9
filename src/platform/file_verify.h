#pragma once

// Hashing files on disk, in one loop with one buffer size: proving that a file is exactly an expected one
// (a regular file, not a link, of an allowed size whose SHA-256 over the whole content is the expected
// digest, and that stayed the same file, with the same size and modification time, while it was read),
// and hashing what a descriptor holds (a resumed partial download must be hashed from the bytes on disk).
// Used before a downloaded artifact is trusted, before a stage file is loaded and when a download resumes.
//
// Contract: verifyFile returns nothing when the file matches. Otherwise: fileMissing() when nothing is at
// the path, fileMismatch() for another file (wrong type, size or digest, a link, or a file replaced or
// changed during the reading), fileUnreadable() when the system refused to open or read it, and the
// context's error when the context ended first.
// hashFd returns the bytes it read; a failed read carries FileReadFailure, so that a caller tells it apart
// from its own stop. Reads move the descriptor's offset.
// Thread-safety: neither keeps state; concurrent calls on distinct descriptors are independent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/background_sha256.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sha256.h"
#include "platform/fd.h"

namespace platform {

const core::Error& fileMissing();     // "file missing"
const core::Error& fileMismatch();    // "file does not match"
const core::Error& fileUnreadable();  // "file unreadable"

struct FileExpectation {
  int64_t minSize = 0;  // inclusive bounds of the size
  int64_t maxSize = 0;
  std::string sha256;   // lowercase hexadecimal
};

// Files are read, and downloads received, this many bytes at a time: few system calls and wake-ups on
// multi-gigabyte files.
inline constexpr std::size_t kFileBufferSize = std::size_t{1} << 20;

// A read of the file itself failed (as opposed to a check that stopped the reading).
struct FileReadFailure {};

// Adds everything from `fd`'s current position to its end to `hash`, kFileBufferSize bytes at a time, and
// returns the number of bytes read. `beforeRead`, when given, runs before every read with the bytes read
// so far and may stop the reading with its own error.
core::Result<int64_t> hashFd(NativeHandle fd, core::Sha256& hash,
                             const std::function<core::Result<void>(int64_t readSoFar)>& beforeRead = {});
// The same with the hashing on its own thread, overlapping the reads.
core::Result<int64_t> hashFd(NativeHandle fd, core::BackgroundSha256& hash,
                             const std::function<core::Result<void>(int64_t readSoFar)>& beforeRead = {});

// `afterEachRead`, when given, runs after each read; tests change the file there.
core::Result<void> verifyFile(const core::Context& ctx, const std::filesystem::path& path,
                              const FileExpectation& expected, const std::function<void()>& afterEachRead = {});

}  // namespace platform
