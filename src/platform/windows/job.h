#pragma once

// The provider's process cleanup job as the Windows process starter sees it (containment.cc owns it),
// and the per-child jobs that let one child's whole tree be killed. Internal to the Windows layer.
//
// Contract: assignToProviderJob places a suspended child in the provider's job while the job cannot be
// closed; jobClosed() when there is none. makeKillOnCloseJob returns a new job whose last handle's close
// ends every process in it.
// Thread-safety: both may be called from any thread.

#include "core/error.h"
#include "platform/windows/win.h"

namespace platform::windows {

// The exit code of processes that kill() or the closing of a job ended; Process reports them as killed.
inline constexpr UINT kKilledExitCode = 137;

core::Result<void> assignToProviderJob(HANDLE process);

// A job, marked kill-on-close, with only that limit set; nullptr on failure (GetLastError says why).
HANDLE makeKillOnCloseJob();

}  // namespace platform::windows
