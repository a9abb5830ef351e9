// The parts of system errors that are the same on every system; reading the last error of a failed
// call is each system's own (posix/, windows/).
#include "platform/system_error.h"

namespace platform {

core::Error systemError(const std::string& what, std::error_code code) {
  return core::Error::typed(SystemError{code}, what + ": " + code.message());
}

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

bool wouldBlock(const core::Error& err) {
  auto code = systemCode(err);
  return code == std::errc::operation_would_block || code == std::errc::resource_unavailable_try_again;
}

}  // namespace platform
