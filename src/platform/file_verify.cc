/*
 * Checks a file in order of cost: status by path, then the opened handle, then a hash of the whole
 * content, then the status by path once more. The first and last status must agree, which ties the
 * digest to the file that the path still names at the end.
 */
#include "platform/file_verify.h"

#include <memory>

#include "core/sha256.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/system_error.h"

namespace platform {

const core::Error& fileMissing() {
  static const core::Error err("file missing");
  return err;
}

const core::Error& fileMismatch() {
  static const core::Error err("file does not match");
  return err;
}

const core::Error& fileUnreadable() {
  static const core::Error err("file unreadable");
  return err;
}

namespace {

bool unchanged(const FileInfo& a, const FileInfo& b) {
  return a.identity == b.identity && a.size == b.size && a.modified == b.modified;
}

}  // namespace

core::Result<void> verifyFile(const core::Context& ctx, const std::filesystem::path& path,
                              const FileExpectation& expected, const std::function<void()>& afterEachRead) {
  auto before = statNoFollow(path);
  if (!before) return core::fail(notFound(before.error()) ? fileMissing() : fileUnreadable());
  // A wrong size is rejected here, before anything is read or hashed.
  if (before->type != FileType::regular || before->size < expected.minSize || before->size > expected.maxSize) {
    return core::fail(fileMismatch());
  }

  // Not following links, and not waiting on a FIFO that replaced the file: either is another file.
  auto file = openFile(path, OpenOptions{.followLinks = false, .neverWait = true});
  if (!file) {
    // A link found at this point took the file's place after the first status, so it counts as a
    // mismatch, not as a failed open.
    return core::fail(systemCode(file.error()) == std::errc::too_many_symbolic_link_levels ? fileMismatch()
                                                                                        : fileUnreadable());
  }
  auto opened = statHandle(file->get());
  if (!opened) return core::fail(fileUnreadable());
  // The path may have been given another file between the status and the open; from here on the
  // handle is known to be the file first seen.
  if (opened->identity != before->identity) return core::fail(fileMismatch());

  core::Sha256 hash;
  auto buffer = std::make_unique<char[]>(kVerifyReadBytes);
  for (;;) {
    // Checked before each read, so a cancelled context stops a long file after at most one more
    // buffer of 1 MiB.
    if (auto err = ctx.err()) return core::fail(*err);
    auto n = readSome(file->get(), std::span<char>(buffer.get(), kVerifyReadBytes));
    if (!n) return core::fail(fileUnreadable());
    if (*n == 0) break;
    hash.update(std::string_view(buffer.get(), *n));
    if (afterEachRead) afterEachRead();
  }

  // Asked by path, not by handle: after a rename over the path, the handle would still show the
  // old file unchanged.
  auto after = statNoFollow(path);
  if (!after || !unchanged(*before, *after)) return core::fail(fileMismatch());
  if (hash.hexDigest() != expected.sha256) return core::fail(fileMismatch());
  return {};
}

}  // namespace platform
