#include "platform/posix/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform::posix {

void childFailed(int reportFd, int err) {
  ssize_t ignored = write(reportFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

void tieToParent(pid_t parent, int sig, int reportFd) {
  if (prctl(PR_SET_PDEATHSIG, sig) != 0) childFailed(reportFd, errno);
  // The parent may have died between fork and prctl; then no signal would ever come.
  if (getppid() != parent) _exit(137);
}

namespace {

bool closeRange(unsigned first, unsigned last) { return first > last || close_range(first, last, 0) == 0; }

// The fallback of a kernel without close_range: the open descriptors as /proc lists them. False when
// /proc cannot be read.
bool closeListed(int first, int keep) {
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  (void)forEachNumberedEntry(dir, [&](long fd, const char*) {
    if (fd >= first && fd != keep && fd != dir) close(static_cast<int>(fd));
  });
  close(dir);
  return true;
}

}  // namespace

void closeDescriptorsFrom(int first, int keep) {
  const unsigned from = static_cast<unsigned>(first);
  bool closed = keep >= first ? closeRange(from, static_cast<unsigned>(keep) - 1) && closeRange(static_cast<unsigned>(keep) + 1, UINT_MAX)
                              : closeRange(from, UINT_MAX);
  if (closed || closeListed(first, keep)) return;
  struct rlimit limit {};
  rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) {
    if (static_cast<int>(fd) != keep) close(static_cast<int>(fd));
  }
}

void runChild(const ChildPlan& plan, int reportFd) {
  auto failWith = [reportFd](int err) { childFailed(reportFd, err); };
  if (plan.dieWithParent) tieToParent(plan.parent, SIGKILL, reportFd);
  // Under a guard the guard already leads the group, and the program stays in it.
  if (plan.ownGroup && !plan.contained && setpgid(0, 0) != 0) failWith(errno);
  // Reset what the provider changed for itself, so the child starts with default dispositions.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  for (int target = 0; target < 3; ++target) {
    int fd = (target == 2 && plan.errToOut) ? 1 : plan.fds[target];
    if (fd < 0) continue;  // inherited
    // dup2 onto itself keeps the close-on-exec mark, so clear it explicitly in that case.
    int r = fd == target ? fcntl(fd, F_SETFD, 0) : dup2(fd, target);
    if (r < 0) failWith(errno);
  }
  if (!plan.dir.empty() && chdir(plan.dir.c_str()) != 0) failWith(errno);
  // The program gets its three standard streams and nothing else of the provider's. The report pipe
  // stays until exec, which closes it (close-on-exec) and so tells the parent that the program runs.
  closeDescriptorsFrom(3, reportFd);
  execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  childFailed(reportFd, errno);
}

}  // namespace platform::posix
