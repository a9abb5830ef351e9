#pragma once

// What a freshly forked child runs before it becomes the requested program. Internal to the POSIX
// platform layer (startProcess is the only caller).
//
// Contract: everything here runs in the child of a multithreaded process between fork and exec, so it
// makes only async-signal-safe calls (no allocation, no locks, no stdio) and reads a plan prepared
// before the fork. Failures are reported as an errno value written to `reportFd` (a close-on-exec pipe
// whose end of file tells the parent that the program is running); the child then exits with 127.
// None of these functions return.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace platform::posix {

// Everything the child needs, prepared before fork.
struct ChildPlan {
  std::vector<std::string> argStorage, envStorage;
  std::vector<char*> argv, envp;
  std::string program, dir;
  int fds[3] = {-1, -1, -1};  // descriptors to become standard input, output, error; -1 inherits
  bool errToOut = false;
  bool ownGroup = false;
  bool contained = false;
  bool dieWithParent = false;
  pid_t parent = 0;  // the starting process, to notice that it died before the child was tied to it
};

// Sets up the standard streams, signal state and working directory, and executes the program.
[[noreturn]] void runChild(const ChildPlan& plan, int reportFd);

// Becomes the guard of a contained child (see guard.cc): a subreaper tied to the starting thread
// that runs the program as its own child and, when the starting thread ends or asks with SIGTERM, or
// the program ends, kills every descendant of the program and then ends the way the program ended.
[[noreturn]] void runGuard(const ChildPlan& plan, int reportFd);

// Asks for `sig` when the thread that started this process ends. When `parent` (the starting process) is
// already gone, exits at once: the signal would never come.
void tieToParent(pid_t parent, int sig, int reportFd);

// Closes every descriptor from `first` on except `keep` (-1: none), whatever the code that opened it
// chose: a library's descriptor made without close-on-exec (or one opened by another thread between
// its creation and setting the mark) must not reach the program. close_range where the kernel has it
// (Linux 5.9), else the descriptors /proc lists, else every number up to the descriptor limit.
void closeDescriptorsFrom(int first, int keep);

// Calls `f(number, name)` for each entry of the open directory `dir` whose name is a decimal number (the
// descriptors under /proc/self/fd, the processes under /proc), reading with getdents64 into the stack,
// which readdir could not promise. `f` may close or remove entries as it goes: the listing continues by
// position. False when the directory cannot be read.
template <typename F>
bool forEachNumberedEntry(int dir, F&& f) {
  alignas(struct dirent64) char buf[4096];
  for (;;) {
    ssize_t n = getdents64(dir, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + off);
      off += entry->d_reclen;
      long number = 0;
      bool numeric = entry->d_name[0] != '\0';
      for (const char* p = entry->d_name; *p != '\0' && numeric; ++p) {
        if (*p < '0' || *p > '9') numeric = false;
        else number = number * 10 + (*p - '0');
      }
      if (numeric) f(number, entry->d_name);
    }
  }
}

// Writes `err` to `reportFd` and exits with 127.
[[noreturn]] void childFailed(int reportFd, int err);

}  // namespace platform::posix
