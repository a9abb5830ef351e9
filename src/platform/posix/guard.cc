// The guard of a contained child: what keeps every process that a contained program starts from
// outliving the provider.
//
// The parent-death signal alone reaches only the provider's direct child, and a process group is left
// with one setsid() call, so neither holds a program's descendants. The guard is a subreaper
// (PR_SET_CHILD_SUBREAPER): it runs the program as its own child, and whatever the program starts stays
// below it, because a descendant whose parent ends (a daemon's double fork included, setsid or not) is
// re-parented to the nearest living subreaper above it, not to init. The guard's own parent-death signal
// is SIGTERM, which it takes as a request to end everything; so when the provider's containment thread
// ends — the job is closed, or the provider dies by any means, kill -9 included — the guard kills the
// program and every descendant, reaping each and killing what is re-parented to it, until it has no
// child left.
//
// Why this and not another mechanism: a subreaper needs no privilege (Linux 3.4 and later), so it works
// for an ordinary desktop user and inside containers alike. A PID namespace would need unprivileged user
// namespaces, which distributions and container runtimes often switch off; a cgroup needs a delegated,
// writable cgroup subtree, which an ordinary process does not have; a watchdog that kills a process
// group misses whatever calls setsid(). One guard per child (rather than one shared watchdog) keeps the
// guard the provider's direct child, so waiting, exit statuses and killing work as for any child: the
// guard ends the way the program ended.
//
// Everything here runs between fork and exec of a multithreaded process: async-signal-safe calls only.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/posix/child.h"

namespace platform::posix {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parent of process `name` (a decimal directory name under /proc, open as `proc`), or -1. The
// stat line is "pid (comm) state ppid ..."; comm may hold any character, so parsing starts after the
// last ')', which the short name always leaves within the first bytes.
pid_t parentOf(int proc, const char* name) {
  char path[32];
  std::size_t n = 0;
  for (const char* p = name; *p != '\0' && n < sizeof path - 6; ++p) path[n++] = *p;
  for (const char* p = "/stat"; *p != '\0'; ++p) path[n++] = *p;
  path[n] = '\0';
  int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  ssize_t got = read(fd, buf, sizeof buf);
  close(fd);
  if (got <= 0) return -1;
  ssize_t i = got - 1;
  while (i >= 0 && buf[i] != ')') --i;
  i += 4;  // past ") S "
  if (i >= got || !isDigit(buf[i])) return -1;
  pid_t ppid = 0;
  for (; i < got && isDigit(buf[i]); ++i) ppid = ppid * 10 + (buf[i] - '0');
  return ppid;
}

// Sends SIGKILL to every child of `self`; false when /proc cannot be read.
bool killChildren(pid_t self) {
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  (void)forEachNumberedEntry(proc, [&](long pid, const char* name) {
    if (parentOf(proc, name) == self) kill(static_cast<pid_t>(pid), SIGKILL);
  });
  close(proc);
  return true;
}

// Reaps whatever has ended without waiting; notes the program's status when it is among them.
void reapEnded(pid_t program, bool& ended, int& status) {
  for (;;) {
    int st = 0;
    pid_t p = waitpid(-1, &st, WNOHANG);
    if (p <= 0) return;
    if (p == program) {
      ended = true;
      status = st;
    }
  }
}

// Kills the program and everything below it and reaps them all. Each reaped process may leave
// children that are re-parented here, so the children are listed and killed again after every reap,
// until none is left.
void endAll(pid_t self, pid_t program, bool& ended, int& status) {
  if (!ended) kill(program, SIGKILL);
  for (;;) {
    if (!killChildren(self)) {
      // Without /proc only the program itself is known.
      while (!ended) {
        int st = 0;
        pid_t p = waitpid(program, &st, 0);
        if (p == program) {
          ended = true;
          status = st;
        } else if (p < 0 && errno != EINTR) {
          return;
        }
      }
      return;
    }
    int st = 0;
    pid_t p = waitpid(-1, &st, 0);
    if (p < 0) {
      if (errno == EINTR) continue;
      return;  // no child left
    }
    if (p == program) {
      ended = true;
      status = st;
    }
  }
}

// Ends the guard the way the program ended, so that its parent sees the program's own status.
[[noreturn]] void endLike(pid_t self, int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  struct rlimit noCore {};
  setrlimit(RLIMIT_CORE, &noCore);  // the program's crash is not the guard's: no second core file
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  kill(self, sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);  // only for a signal whose default is not to end the process
}

// The guard holds none of the provider's descriptors (sockets, pipes of other children, locked files):
// a pipe must reach its end of file when the processes that really use it end.
void dropDescriptors() { closeDescriptorsFrom(0, -1); }

}  // namespace

void runGuard(const ChildPlan& plan, int reportFd) {
  // Every signal stays blocked in the guard: the ones it acts on are taken with sigwaitinfo, and the
  // rest (a terminal's SIGINT or SIGHUP to the whole group) must not end it before its program.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  tieToParent(plan.parent, SIGTERM, reportFd);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) childFailed(reportFd, errno);
  if (plan.ownGroup && setpgid(0, 0) != 0) childFailed(reportFd, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, nullptr);  // an ignored SIGCHLD would reap children behind the guard's back

  const pid_t self = getpid();
  const pid_t program = _Fork();
  if (program < 0) childFailed(reportFd, errno);
  if (program == 0) {
    // Should the guard itself be killed outright, the program goes with it.
    tieToParent(self, SIGKILL, reportFd);
    runChild(plan, reportFd);
  }
  dropDescriptors();

  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, SIGTERM);
  bool ended = false;
  int status = 0;
  for (;;) {
    reapEnded(program, ended, status);
    if (ended) break;
    siginfo_t info;
    if (sigwaitinfo(&wake, &info) == SIGTERM) break;
  }
  endAll(self, program, ended, status);
  endLike(self, status);
}

}  // namespace platform::posix
