/*
 * Looks up per-user folders, the running program and named tools through the environment and
 * /proc, and creates folder chains closed to other users. Nothing is cached, so each call sees the
 * environment as it is then. Failures come back as text, except that findOnPath answers with an
 * empty path.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace platform {

core::Result<std::filesystem::path> userCacheDir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return core::fail("neither $XDG_CACHE_HOME nor $HOME is defined");
  return std::filesystem::path(home) / ".cache";
}

core::Result<std::filesystem::path> currentProgram() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail("readlink /proc/self/exe: " + ec.message());
  return self;
}

core::Result<void> createPrivateDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // For "/a/b" the parts are "/", "a" and "b", so mkdir sees "/a" and then "/a/b". Folders that
  // already exist keep their mode; 0700 applies to new ones.
  for (const auto& part : dir.lexically_normal()) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return core::fail("mkdir " + partial.string() + ": " + std::strerror(errno));
    }
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the end result is checked
  // here.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return core::fail("stat " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return core::fail("mkdir " + dir.string() + ": not a directory");
  return {};
}

std::filesystem::path findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry, as in "/bin::/usr/bin", would make the candidate relative to the current
    // folder.
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace platform
