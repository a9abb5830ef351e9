/*
 * Starts child processes with fork, then ends, awaits and reaps them. startProcess turns the spec
 * into a plan before forking, opens the pipes, and reads a report pipe to learn whether the
 * program started. The Process it returns holds the pid and the parent's pipe ends. kill, wait and
 * tryWait share the reaped mark under one mutex, while a second one admits a single waiter at a
 * time; where both are needed, the waiter's is taken first.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/child.h"

extern char** environ;

namespace platform {

std::string ExitStatus::text() const {
  // The signal is tested first because a signalled child has code -1, which would otherwise read
  // as "exit status -1".
  if (signal != 0) {
    if (signal == SIGKILL) return "signal: killed";
    return std::string("signal: ") + strsignal(signal);
  }
  return "exit status " + std::to_string(code);
}

namespace {

std::string systemError(const std::string& what, int err) { return what + ": " + std::strerror(err); }

struct Pipe {
  UniqueFd read, write;
};

core::Result<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return core::fail(systemError("cannot create pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

core::Result<std::unique_ptr<Process>> startProcess(const ProcessSpec& spec) {
  posix::ChildPlan plan;
  plan.program = spec.program.string();
  plan.dir = spec.workingDir.string();
  plan.errToOut = spec.errToOut;
  plan.ownGroup = spec.ownProcessGroup;
  plan.contained = spec.contained;
  plan.dieWithParent = spec.dieWithParent && !spec.contained;  // a guard ties itself to its starter
  plan.parent = getpid();
  plan.argStorage.push_back(plan.program);
  plan.argStorage.insert(plan.argStorage.end(), spec.args.begin(), spec.args.end());
  // The pointers are taken once argStorage is complete, since a later push_back could move the
  // strings and leave them dangling.
  for (auto& a : plan.argStorage) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  if (spec.environment) {
    plan.envStorage = *spec.environment;
    for (auto& e : plan.envStorage) plan.envp.push_back(e.data());
  } else {
    for (char** e = environ; *e != nullptr; ++e) plan.envp.push_back(*e);
  }
  plan.envp.push_back(nullptr);

  std::unique_ptr<Process> proc(new Process());
  UniqueFd devNull;
  // These own the child's pipe ends until after the fork; the plan holds bare descriptor numbers.
  UniqueFd childEnds[3];
  const Stdio modes[3] = {spec.in, spec.out, spec.err};
  for (int i = 0; i < 3; ++i) {
    if (i == 2 && spec.errToOut) continue;
    switch (modes[i]) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        if (!devNull.valid()) {
          devNull.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!devNull.valid()) return core::fail(systemError("cannot open /dev/null", errno));
        }
        plan.fds[i] = devNull.get();
        break;
      case Stdio::pipe: {
        auto p = makePipe();
        if (!p) return core::fail(p.error());
        if (i == 0) {
          childEnds[i] = std::move(p->read);
          proc->stdin_ = std::move(p->write);
        } else {
          childEnds[i] = std::move(p->write);
          (i == 1 ? proc->stdout_ : proc->stderr_) = std::move(p->read);
        }
        plan.fds[i] = childEnds[i].get();
        break;
      }
    }
  }
  // Both ends close on exec. A child that cannot start its program sends its errno here, while a
  // successful exec closes the write end without a word.
  auto report = makePipe();
  if (!report) return core::fail(report.error());

  pid_t pid = fork();
  if (pid < 0) return core::fail(systemError("cannot start " + plan.program, errno));
  if (pid == 0) {
    report->read.reset();
    if (plan.contained) posix::runGuard(plan, report->write.get());
    // This must not return, or the child would carry on into the parent's half below.
    posix::runChild(plan, report->write.get());
  }
  // With this copy left open, the read below would never see end of file after a successful start.
  report->write.reset();
  // Likewise, a parent holding the write end of the child's output would never see that output
  // end.
  for (auto& end : childEnds) end.reset();
  proc->pid_ = pid;
  proc->group_ = spec.ownProcessGroup;
  proc->contained_ = spec.contained;
  if (spec.ownProcessGroup) setpgid(pid, pid);  // also from here, so kill() never races the child's own call

  int childErr = 0;
  ssize_t n;
  do {
    n = read(report->read.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // Reaps the failed child now; the destructor then finds it marked as reaped and sends no
    // signal.
    proc->wait();
    return core::fail(systemError("cannot start " + plan.program, childErr));
  }
  return proc;
}

Process::~Process() {
  // The registered callback holds a pointer to this object, so it goes before anything else is
  // torn down.
  killReg_.release();
  if (pid_ > 0) {
    kill();
    wait();
  }
}

void Process::kill() {
  std::lock_guard lock(mu_);
  // pid_ stays -1 until a fork succeeds, and a kill of -1 would signal every process this one may
  // reach.
  if (reaped_ || pid_ <= 0) return;
  // A guard is asked to end its program and everything below it; killing the guard itself (or its group
  // with it) would orphan whatever escaped the group instead.
  if (contained_) {
    ::kill(pid_, SIGTERM);
    return;
  }
  ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

// Call with `mu_` held. An exit with 3 becomes {3, 0}; an end by SIGKILL, number 9, becomes {-1,
// 9}.
void Process::reap(int status) {
  if (WIFEXITED(status)) {
    status_ = ExitStatus{WEXITSTATUS(status), 0};
  } else if (WIFSIGNALED(status)) {
    status_ = ExitStatus{-1, WTERMSIG(status)};
  }
  reaped_ = true;
}

ExitStatus Process::wait() {
  // Held for the whole wait, whereas `mu_` is let go while blocked, so that kill() can get in from
  // another thread.
  std::lock_guard waitLock(waitMu_);
  {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
  }
  // Wait without reaping first, so that the pid stays ours until the reaped mark is set under `mu_`.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  // The unreaped leader still reserves the group's id, so this reaches only what it left behind.
  if (group_) ::kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reap(status);
  return status_;
}

std::optional<ExitStatus> Process::tryWait() {
  std::unique_lock waitLock(waitMu_, std::try_to_lock);
  if (!waitLock.owns_lock()) return std::nullopt;  // another thread is waiting for it right now
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  siginfo_t info{};
  // With WNOHANG, waitid also succeeds when the child is still running and leaves si_pid at 0,
  // which is why info starts zeroed.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return std::nullopt;
  }
  if (group_) ::kill(-pid_, SIGKILL);
  int status = 0;
  // The child is known to have ended, so this collects its status without blocking.
  waitpid(pid_, &status, 0);
  reap(status);
  return status_;
}

}  // namespace platform
