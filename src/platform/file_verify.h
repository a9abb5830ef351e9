#pragma once

// Proving that a file on disk is exactly an expected one: a regular file (not a link) of an allowed size
// whose SHA-256 over the whole content is the expected digest, and that stayed the same file, with the
// same size and modification time, while it was read. Used before a downloaded artifact is trusted and
// before a stage file is loaded.
//
// Contract: verifyFile returns nothing when the file matches. Otherwise: fileMissing() when nothing is at
// the path, fileMismatch() for another file (wrong type, size or digest, a link, or a file replaced or
// changed during the reading), fileUnreadable() when the system refused to open or read it, and the
// context's error when the context ended first.
// Thread-safety: verifyFile keeps no state; concurrent calls are independent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace platform {

const core::Error& fileMissing();     // "file missing"
const core::Error& fileMismatch();    // "file does not match"
const core::Error& fileUnreadable();  // "file unreadable"

struct FileExpectation {
  int64_t minSize = 0;  // inclusive bounds of the size
  int64_t maxSize = 0;
  std::string sha256;   // lowercase hexadecimal
};

// Reads are this large: few system calls on multi-gigabyte files.
inline constexpr std::size_t kVerifyReadBytes = std::size_t{1} << 20;

// `afterEachRead`, when given, runs after each read; tests change the file there.
core::Result<void> verifyFile(const core::Context& ctx, const std::filesystem::path& path,
                              const FileExpectation& expected, const std::function<void()>& afterEachRead = {});

}  // namespace platform
