/*
 * Bridges Win32 conventions to the portable ones the rest of the layer uses: UTF-8 text to and
 * from UTF-16, and Win32 or Winsock error numbers to std::error_code. It also starts Winsock on
 * first need, which the socket test relies on because it works by making a socket call. The one
 * piece of shared state is the once-flag guarding that start.
 */
#include "platform/windows/win.h"

#include <cerrno>
#include <mutex>

namespace platform::windows {

// The first call measures and the second fills. The explicit length means the text needs no
// terminating NUL and none is counted. Empty text returns early because the API rejects a zero
// length. With no flags set, malformed UTF-8 becomes replacement characters rather than an error.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void ensureWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    // Never cleaned up: sockets may be in use until the process ends.
    (void)WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Any failure counts as "not a socket", so Winsock must be running first or real sockets would be
// taken for files. A false answer also overwrites the thread's last error; read an earlier
// failure's code before calling this.
bool isSocket(NativeHandle h) {
  ensureWinsock();
  int type = 0;
  int len = sizeof type;
  return getsockopt(toSocket(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

int errnoFromWin32(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    // Kept apart from the sharing violation above: a byte range locked by someone else may come
    // free, so it reads as "try again".
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    case WSAESHUTDOWN:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
    case WSAEBADF:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_NEGATIVE_SEEK:
    case WSAEINVAL:
      return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_TOO_MANY_OPEN_FILES:
    case WSAEMFILE:
      return EMFILE;
    // I/O cancelled through CancelIoEx ends with this code, so a read that redirectToNull unblocks
    // reports EINTR.
    case ERROR_OPERATION_ABORTED:
    case WSAEINTR:
      return EINTR;
    case ERROR_NOT_SUPPORTED:
      return ENOTSUP;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAETIMEDOUT:
    case ERROR_TIMEOUT:
      return ETIMEDOUT;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAEACCES:
      return EACCES;
    default:
      // Zero means "no errno equivalent", never success; codeFromWin32 relies on that.
      return 0;
  }
}

// ERROR_SHARING_VIOLATION, for example, becomes EACCES in the generic category, while an unmapped
// code keeps its own number in the system category.
std::error_code codeFromWin32(DWORD code) {
  if (int err = errnoFromWin32(code); err != 0) return std::error_code(err, std::generic_category());
  return std::error_code(static_cast<int>(code), std::system_category());
}

}  // namespace platform::windows
