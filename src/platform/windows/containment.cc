#include "platform/containment.h"

#include <mutex>

#include "platform/system_error.h"
#include "platform/windows/job.h"
#include "platform/windows/win.h"

namespace platform {

const core::Error& jobClosed() {
  static const core::Error err("the process cleanup job is closed");
  return err;
}

namespace {

// The provider's job: only this process holds its handle, so the system closes it, and ends every child
// in it, however the provider ends (Stop, Ctrl+C, a crash, the console window closed, the task manager).
std::mutex jobMu;
HANDLE theJob = nullptr;

}  // namespace

namespace windows {

HANDLE makeKillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    DWORD err = GetLastError();
    CloseHandle(job);
    SetLastError(err);
    return nullptr;
  }
  return job;
}

core::Result<void> assignToProviderJob(HANDLE process) {
  std::lock_guard lock(jobMu);
  if (theJob == nullptr) return core::fail(jobClosed());
  if (!AssignProcessToJobObject(theJob, process)) return core::fail(lastSystemError("AssignProcessToJobObject"));
  return {};
}

}  // namespace windows

core::Result<std::function<void()>> protectChildren() {
  std::lock_guard lock(jobMu);
  if (theJob != nullptr) return core::fail("the process cleanup job already exists");
  theJob = windows::makeKillOnCloseJob();
  if (theJob == nullptr) return core::fail(lastSystemError("CreateJobObject"));
  return std::function<void()>([] {
    std::lock_guard lock(jobMu);
    if (theJob == nullptr) return;
    // Every process in the job, nested jobs' included, ends as a killed one does; closing the last
    // handle would end them too, but with no defined exit code.
    TerminateJobObject(theJob, windows::kKilledExitCode);
    CloseHandle(theJob);
    theJob = nullptr;
  });
}

// Children are started suspended, placed in the job and only then resumed (process.cc), so a child never
// runs outside it; one that cannot be placed is killed and waited for.
core::Result<std::unique_ptr<Process>> protectCommand(ProcessSpec spec) {
  spec.contained = true;
  return startProcess(spec);
}

}  // namespace platform
