#include "platform/posix/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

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
  execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  childFailed(reportFd, errno);
}

}  // namespace platform::posix
