#include "platform/system_error.h"

#include "platform/windows/win.h"

namespace platform {

// Winsock's last error is the thread's last error, so one call serves both kinds of failed call.
std::error_code lastSystemCode() { return windows::codeFromWin32(GetLastError()); }

}  // namespace platform
