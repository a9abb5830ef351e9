#pragma once

// Child processes: starting one with an exact argument list, environment, working folder and standard
// streams, then killing, waiting for and reaping it.
//
// Contract: startProcess fails with a text naming the program and the system's reason; a Process never
// lets its child outlive it (the destructor kills and reaps). Exit codes and signal numbers are reported
// as the system gives them.
// Thread-safety: kill() and wait()/tryWait() may run on different threads at once (see the mutexes
// below); the take* calls belong to the owner's thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/fd.h"

namespace platform {

enum class Stdio { null, inherit, pipe };

// The system's number for a process.
using ProcessId = int;

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  // "NAME=value" entries; absent means the provider's own environment.
  std::optional<std::vector<std::string>> environment;
  std::filesystem::path workingDir;  // empty: the provider's own
  Stdio in = Stdio::null;
  Stdio out = Stdio::null;
  Stdio err = Stdio::null;
  // Standard error goes wherever standard output goes (one pipe for both when `out` is a pipe).
  bool errToOut = false;
  // The child leads a process group of its own: kill() ends the whole group, and whatever the child
  // started is killed when the child itself ends (so nothing holds its pipes open after it is gone).
  bool ownProcessGroup = false;
  // The child runs below a guard process that kills it and every process descended from it (also those
  // that left its process group) when the thread that started it ends, when kill() is called, or when
  // the program itself ends. Only the containment thread, which lives as long as the provider, starts
  // children this way (see containment.h).
  bool contained = false;
  // The child alone (not what it starts) is killed when the thread that started it ends (Linux's
  // parent-death signal), and signals sent to pid() reach it directly. For tools that start the provider
  // itself, whose own children are contained by the provider.
  bool dieWithParent = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  bool success() const { return code == 0; }
  std::string text() const;  // "exit status 1", "signal: killed"
};

// A started child process. The destructor kills and reaps it if that has not happened, so no child
// outlives the object that owns it. kill() and wait() may be called from different threads.
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The direct child: for a contained child, its guard, which ends the way the program ends.
  ProcessId pid() const { return pid_; }

  // The parent's ends of the pipes asked for in the ProcessSpec (invalid when not piped). Take them once.
  UniqueFd takeStdin() { return std::move(stdin_); }
  UniqueFd takeStdout() { return std::move(stdout_); }
  UniqueFd takeStderr() { return std::move(stderr_); }

  // SIGKILL to the child (or its whole group; for a contained child, to it and all its descendants
  // through its guard); nothing once it has been reaped.
  void kill();
  // Waits for the end and reaps; later calls return the same status at once.
  ExitStatus wait();
  // The status if the child has ended (and reaps it), without waiting.
  std::optional<ExitStatus> tryWait();
  // Kills the child when `ctx` ends.
  void killWhenDone(const core::Context& ctx);

 private:
  friend core::Result<std::unique_ptr<Process>> startProcess(const ProcessSpec& spec);
  Process() = default;
  void reap(int status);

  ProcessId pid_ = -1;
  bool group_ = false;
  bool contained_ = false;
  UniqueFd stdin_, stdout_, stderr_;
#ifdef _WIN32
  // The process itself, and the job (kill on close) that holds it and everything it starts when it leads
  // a group of its own, is contained or must die with its parent.
  UniqueFd handle_, job_;
  bool killed_ = false;  // kill() ended it: reported as "signal: killed", as on POSIX systems
#endif

  // `mu_` guards reaped_ and status_, so that kill() never signals a pid that was reaped and reused.
  std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
  std::mutex waitMu_;  // guards no data: one thread at a time blocks in the kernel's wait
  core::Registration killReg_;
};

// Starts a child with an argument list, an exact environment, a working directory and redirected
// standard streams. Errors name the program and the system's reason.
core::Result<std::unique_ptr<Process>> startProcess(const ProcessSpec& spec);

// Starts a child and waits for it; its output is discarded. For short helper programs.
core::Result<ExitStatus> runProcess(const core::Context& ctx, const ProcessSpec& spec);

}  // namespace platform
