#include "platform/system_error.h"

#include "platform/windows/win.h"

namespace platform {

core::Error systemError(const std::string& what, std::error_code code) {
  return core::Error::typed(SystemError{code}, what + ": " + code.message());
}

// Winsock's last error is the thread's last error, so one call serves both kinds of failed call.
std::error_code lastSystemCode() { return windows::codeFromWin32(GetLastError()); }

core::Error lastSystemError(const std::string& what) { return systemError(what, lastSystemCode()); }

std::error_code systemCode(const core::Error& err) {
  const SystemError* detail = err.as<SystemError>();
  return detail != nullptr ? detail->code : std::error_code();
}

bool notFound(const core::Error& err) {
  auto code = systemCode(err);
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

bool alreadyExists(const core::Error& err) { return systemCode(err) == std::errc::file_exists; }

}  // namespace platform
