#include "platform/io.h"

#include <algorithm>

#include "platform/system_error.h"
#include "platform/windows/win.h"

namespace platform {

namespace {

constexpr DWORD kMaxChunk = 1u << 30;

DWORD chunkOf(std::size_t n) { return static_cast<DWORD>(std::min<std::size_t>(n, kMaxChunk)); }

// The end of a pipe (its writer closed) reads as the end of the stream, as on POSIX systems.
bool isEnd(DWORD err) { return err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED; }

}  // namespace

// Handles are read with ReadFile and sockets with recv: both move bytes unchanged (the C runtime's text
// mode, which would rewrite line ends in binary frames, is never involved).
core::Result<std::size_t> readSome(NativeHandle fd, std::span<char> buf) {
  if (buf.empty()) return 0;
  if (windows::isSocket(fd)) {
    int n = recv(windows::toSocket(fd), buf.data(), static_cast<int>(chunkOf(buf.size())), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    DWORD err = static_cast<DWORD>(WSAGetLastError());
    // A connection shut down on this side (shutdownSocket) ends the stream, as on Linux.
    if (err == WSAESHUTDOWN || err == WSAECONNABORTED) return 0;
    return core::fail(systemError("read", windows::codeFromWin32(err)));
  }
  DWORD got = 0;
  if (ReadFile(windows::toHandle(fd), buf.data(), chunkOf(buf.size()), &got, nullptr)) return static_cast<std::size_t>(got);
  DWORD err = GetLastError();
  if (isEnd(err)) return 0;
  return core::fail(systemError("read", windows::codeFromWin32(err)));
}

core::Result<void> writeAll(NativeHandle fd, std::string_view data) {
  bool socket = windows::isSocket(fd);
  while (!data.empty()) {
    if (socket) {
      int n = send(windows::toSocket(fd), data.data(), static_cast<int>(chunkOf(data.size())), 0);
      if (n < 0) return core::fail(systemError("write", windows::codeFromWin32(static_cast<DWORD>(WSAGetLastError()))));
      data.remove_prefix(static_cast<std::size_t>(n));
    } else {
      DWORD written = 0;
      if (!WriteFile(windows::toHandle(fd), data.data(), chunkOf(data.size()), &written, nullptr)) {
        return core::fail(lastSystemError("write"));
      }
      data.remove_prefix(written);
    }
  }
  return {};
}

// Windows has no broken-pipe signal: a departed reader fails the write itself, so a pipe is written as any
// handle is.
core::Result<void> writePipe(NativeHandle fd, std::string_view data) { return writeAll(fd, data); }

// Windows reads ahead on its own for files read front to back; the hint is given at open time only.
void adviseSequential(NativeHandle) {}

// Anonymous pipes cannot be waited on with the wait functions; readAvailable asks the pipe how much is
// waiting instead, so the handle itself stays as it is.
core::Result<void> setNonBlocking(NativeHandle) { return {}; }

core::Result<std::optional<std::size_t>> readAvailable(NativeHandle fd, std::span<char> buf) {
  DWORD waiting = 0;
  if (!PeekNamedPipe(windows::toHandle(fd), nullptr, 0, nullptr, &waiting, nullptr)) {
    DWORD err = GetLastError();
    if (isEnd(err)) return std::optional<std::size_t>(0);
    return core::fail(systemError("read", windows::codeFromWin32(err)));
  }
  if (waiting == 0) return std::optional<std::size_t>();
  auto n = readSome(fd, buf.first(std::min<std::size_t>(buf.size(), waiting)));
  if (!n) return core::fail(n.error());
  return std::optional<std::size_t>(*n);
}

core::Result<UniqueFd> makeWakeEvent() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return core::fail(lastSystemError("CreateEvent"));
  return UniqueFd(windows::fromHandle(event));
}

void signalWake(NativeHandle wake) { SetEvent(windows::toHandle(wake)); }

Readiness waitReadable(NativeHandle fd, NativeHandle wake) {
  // A pipe has no waitable state, so its contents are looked at every few milliseconds while the wake
  // event is waited on; a wake is seen at once.
  constexpr DWORD kPollMs = 10;
  for (;;) {
    DWORD r = WaitForSingleObject(windows::toHandle(wake), 0);
    if (r == WAIT_OBJECT_0) return Readiness::woken;
    if (r == WAIT_FAILED) return Readiness::failed;
    DWORD waiting = 0;
    if (!PeekNamedPipe(windows::toHandle(fd), nullptr, 0, nullptr, &waiting, nullptr)) {
      return isEnd(GetLastError()) ? Readiness::readable : Readiness::failed;
    }
    if (waiting > 0) return Readiness::readable;
    r = WaitForSingleObject(windows::toHandle(wake), kPollMs);
    if (r == WAIT_OBJECT_0) return Readiness::woken;
    if (r == WAIT_FAILED) return Readiness::failed;
  }
}

// A handle cannot be pointed elsewhere in place on Windows. What the callers need is that a read or write
// blocked on it in another thread returns while the handle value stays valid: cancelling its pending I/O
// does that, and the owner closes it later.
void redirectToNull(NativeHandle fd) { CancelIoEx(windows::toHandle(fd), nullptr); }

}  // namespace platform
