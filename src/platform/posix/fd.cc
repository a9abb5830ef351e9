/*
 * Passes the descriptor to close(2) and drops whatever it reports.
 */
#include "platform/fd.h"

#include <unistd.h>

namespace platform {

void closeHandle(NativeHandle handle) noexcept { ::close(handle); }

}  // namespace platform
