#include "platform/signals.h"

#include "platform/windows/win.h"

namespace platform {

namespace {

// Set by the console handler, taken by waitInterrupt; an auto-reset event remembers one pending
// interrupt and drops further ones, like the POSIX layer's one-byte pipe.
HANDLE interrupted = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(interrupted);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The console is going away: the system ends the process a few seconds after this handler
      // returns. The orderly shutdown starts now; the process cleanup job ends the children either way.
      SetEvent(interrupted);
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void catchInterrupts() {
  if (interrupted != nullptr) return;
  interrupted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (interrupted == nullptr) return;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitInterrupt() {
  if (interrupted == nullptr) {
    Sleep(INFINITE);
    return;
  }
  WaitForSingleObject(interrupted, INFINITE);
}

// Windows has no broken-pipe signal: writing to a departed reader is always an error.
void ignoreBrokenPipes() {}

// Nothing to ignore: a broken pipe is never a signal here.
bool brokenPipesIgnored() { return true; }

}  // namespace platform
