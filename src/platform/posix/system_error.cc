/*
 * Wraps the calling thread's errno, so call it before anything else changes that.
 */
#include "platform/system_error.h"

#include <cerrno>

namespace platform {

std::error_code lastSystemCode() { return std::error_code(errno, std::generic_category()); }

}  // namespace platform
