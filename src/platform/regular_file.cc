// Opening a file that must be a regular file, the same on every system on top of each one's openFile.
#include "core/path_text.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace platform {

const core::Error& notRegularFile() {
  static const core::Error err("not a regular file");
  return err;
}

namespace {

core::Error notRegular(const std::filesystem::path& path) {
  return core::Error("open " + core::utf8Of(path) + ": " + notRegularFile().message(), notRegularFile());
}

}  // namespace

core::Result<UniqueFd> openRegularFile(const std::filesystem::path& path) {
  auto fd = openFile(path, {.followLinks = false, .neverWait = true});
  if (!fd) {
    if (notFound(fd.error())) return fd;
    // A link refused by the open itself, or a folder that a system refuses to open as a file: what is
    // there decides the error, not how the open failed.
    auto there = statNoFollow(path);
    if (there && there->type != FileType::regular) return core::fail(notRegular(path));
    return fd;
  }
  auto info = statHandle(fd->get());
  if (!info) return core::fail(info.error());
  if (info->type != FileType::regular) return core::fail(notRegular(path));
  return fd;
}

}  // namespace platform
