/*
 * Closes sockets with closesocket and other handles with CloseHandle, as the two are not
 * interchangeable.
 */
#include "platform/fd.h"

#include "platform/windows/win.h"

namespace platform {

void closeHandle(NativeHandle handle) noexcept {
  if (windows::isSocket(handle)) {
    closesocket(windows::toSocket(handle));
  } else {
    CloseHandle(windows::toHandle(handle));
  }
}

}  // namespace platform
