#pragma once

// What the Windows platform layer shares internally: the system headers (in the order they need), text
// conversion between the UTF-8 used everywhere else and the UTF-16 of the system's W functions, handle
// conversion, and the translation of system error codes. Nothing outside src/platform/windows includes
// this.
//
// Contract: widen/narrow replace invalid sequences rather than fail (paths and texts that reach here came
// from the system or from UTF-8 settings). errnoFromWin32 gives the POSIX errno value of a Windows or
// Winsock error code, or 0 when there is none, so that error codes compare against std::errc and read the
// same as on Linux.
// Thread-safety: all functions are pure, except ensureWinsock (safe from any thread, once per process).

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <string>
#include <string_view>
#include <system_error>

#include "platform/fd.h"

namespace platform::windows {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

inline HANDLE toHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
inline NativeHandle fromHandle(HANDLE h) { return reinterpret_cast<NativeHandle>(h); }
inline SOCKET toSocket(NativeHandle h) { return static_cast<SOCKET>(h); }

// Winsock is started once, before the first socket call of this layer.
void ensureWinsock();
// Whether the handle is a socket (sockets are read and written with recv/send, everything else with
// ReadFile/WriteFile).
bool isSocket(NativeHandle h);

int errnoFromWin32(DWORD code);
// The error code of a Windows or Winsock error: in the generic category when it has a POSIX equivalent,
// in the system category (with the system's own description) otherwise.
std::error_code codeFromWin32(DWORD code);

// An owned HANDLE that is closed when the object goes; for the layer's own temporaries.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform::windows
