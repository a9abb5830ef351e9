#pragma once

// What a freshly forked child runs before it becomes the requested program. Internal to the POSIX
// platform layer (startProcess is the only caller).
//
// Contract: everything here runs in the child of a multithreaded process between fork and exec, so it
// makes only async-signal-safe calls (no allocation, no locks, no stdio) and reads a plan prepared
// before the fork. Failures are reported as an errno value written to `reportFd` (a close-on-exec pipe
// whose end of file tells the parent that the program is running); the child then exits with 127.
// None of these functions return.

#include <sys/types.h>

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

// Writes `err` to `reportFd` and exits with 127.
[[noreturn]] void childFailed(int reportFd, int err);

}  // namespace platform::posix
