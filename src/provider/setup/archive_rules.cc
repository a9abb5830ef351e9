#include "provider/setup/archive_rules.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/path_text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/system_error.h"
#include "platform/paths.h"
#include "provider/setup/temp_files.h"

namespace provider {

namespace {

constexpr std::size_t kCopyBuffer = 262144;

bool unsafeName(const std::string& name) {
  return name.find(':') != std::string::npos || name.starts_with('/') || name.find("../") != std::string::npos ||
         name == "..";
}

// The path without "." and ".." steps, double separators or a trailing separator. Worked on as a path, not
// as text, so that names outside ASCII and either separator on Windows come through.
std::filesystem::path clean(const std::filesystem::path& p) {
  std::filesystem::path n = p.lexically_normal();
  // A trailing separator leaves an empty last element; a root alone keeps its separator.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n.empty() ? std::filesystem::path(".") : n;
}

core::Result<void> writeAll(platform::NativeHandle fd, const char* data, std::size_t n, const std::filesystem::path& path) {
  auto written = platform::writeAll(fd, std::string_view(data, n));
  if (!written) return core::fail(fileError("write", path, platform::systemCode(written.error()).value()));
  return {};
}

}  // namespace

ArchiveEntryChecker::ArchiveEntryChecker(const std::filesystem::path& dest) : base_(clean(dest)) {}

core::Result<std::filesystem::path> ArchiveEntryChecker::admit(std::string name, bool link, uint64_t declaredSize) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (unsafeName(name) || link) return core::fail("Unsafe archive entry");
  // Compared without adding first, so that no declared size can wrap the running total around.
  if (declaredSize > kArchiveLimit - declared_) return core::fail("Archive too large");
  declared_ += declaredSize;
  // Entry names are taken as UTF-8, as tar and ZIP writers of today store them.
  std::filesystem::path target = clean(base_ / core::pathFromUTF8(name));
  std::filesystem::path rel = target.lexically_relative(base_);
  if (rel.empty() || core::utf8Of(rel).starts_with("..")) return core::fail("Unsafe archive path");
  return target;
}

core::Result<void> ArchiveEntryChecker::account(uint64_t bytes) {
  if (bytes > kArchiveLimit - declared_) return core::fail("Archive too large");
  declared_ += bytes;
  return {};
}

core::Result<void> createEntryFolder(const std::filesystem::path& target) {
  if (auto made = platform::createPrivateDirs(target); !made) return core::fail(made.error());
  return {};
}

core::Result<void> writeEntryFile(const core::Context& ctx, const std::filesystem::path& target, bool executable,
                                  uint64_t declaredSize, const EntryReader& read) {
  if (auto made = platform::createPrivateDirs(target.parent_path()); !made) return core::fail(made.error());
  auto opened = platform::openFile(target, {.access = platform::OpenOptions::Access::write,
                                            .create = platform::OpenOptions::Create::exclusive,
                                            .followLinks = false,
                                            .perms = executable ? platform::kPrivateDir : platform::kPrivateFile});
  if (!opened) return core::fail(opened.error());
  platform::UniqueFd out = std::move(*opened);
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  // One byte past the declared size is asked for: it tells an entry that ends where it said from one
  // that goes on.
  const uint64_t readLimit = std::min(declaredSize, kEntryCopyLimit - 1) + 1;
  uint64_t copied = 0;
  while (copied < readLimit) {
    if (auto err = ctx.err()) return core::fail(*err);
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kCopyBuffer, readLimit - copied));
    auto n = read(buffer.get(), want);
    if (!n) return core::fail(n.error());
    if (*n == 0) break;
    if (*n > declaredSize - copied) return core::fail("Archive entry larger than declared");
    if (auto w = writeAll(out.get(), buffer.get(), *n, target); !w) return w;
    copied += *n;
  }
  if (auto closed = platform::closeFile(out); !closed) {
    return core::fail(fileError("close", target, platform::systemCode(closed.error()).value()));
  }
  return {};
}

}  // namespace provider
