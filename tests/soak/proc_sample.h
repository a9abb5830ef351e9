// What the soak run reads of a running process from /proc: resident memory, threads, open descriptors
// (with what each one points at) and the processes that descend from it or run a program from a folder.
// Contract: a process that is gone reads as an empty sample (ok = false); nothing here changes the process.
// Errors: none (a vanished entry is skipped). Thread-safety: free functions, safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace soak {

struct ProcSample {
  bool ok = false;
  long rssKiB = 0;   // VmRSS of /proc/<pid>/status
  int threads = 0;   // entries of /proc/<pid>/task
  int fds = 0;       // entries of /proc/<pid>/fd
};

ProcSample sampleProcess(pid_t pid);

// Descriptor number -> link target ("socket:[123]", "anon_inode:[eventfd]", "/path", ...).
std::map<int, std::string> openDescriptors(pid_t pid);

// Live processes whose parent chain reaches `pid`, plus any process whose program lies under `folder`
// (orphans of the provider are re-parented, so the folder catches those); "pid exe" each.
std::vector<std::string> descendants(pid_t pid, const std::filesystem::path& folder);

}  // namespace soak
