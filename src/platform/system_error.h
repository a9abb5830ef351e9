#pragma once

// System errors as values: every platform call that fails because the operating system refused carries
// the system's reason as a std::error_code (a typed detail of the core::Error), so callers decide on the
// reason (a missing file, a name that exists) without reading texts or the C library's errno.
//
// Contract: the message is "<what>: <the system's description>"; systemCode() finds the code anywhere on
// the error's wrap chain. Codes compare against std::errc on every platform.
// Thread-safety: all functions are pure.

#include <string>
#include <system_error>

#include "core/error.h"

namespace platform {

struct SystemError {
  std::error_code code;
};

// "<what>: <description of code>", carrying `code`.
core::Error systemError(const std::string& what, std::error_code code);
// The same, for the code the last failed system call left on this thread.
core::Error lastSystemError(const std::string& what);
// The code the last failed system call left on this thread.
std::error_code lastSystemCode();

// The system's reason carried by `err`; empty when it carries none.
std::error_code systemCode(const core::Error& err);
bool notFound(const core::Error& err);       // no such file or folder
bool alreadyExists(const core::Error& err);  // the name is taken
bool wouldBlock(const core::Error& err);     // the call would have had to wait (a lock held by another open)

}  // namespace platform
