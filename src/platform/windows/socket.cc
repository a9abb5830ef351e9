#include "platform/socket.h"

#include "platform/system_error.h"
#include "platform/windows/win.h"
// After the Windows headers, which it needs.
#include <mstcpip.h>
#include <mswsock.h>

// The probe count's option, which the Windows SDK declares and older MinGW headers do not.
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

namespace platform {

namespace {

core::Error wsaError(const std::string& what, int err) {
  return systemError(what, windows::codeFromWin32(static_cast<DWORD>(err)));
}

// Sockets are created without inheritance, so children never hold a connection open.
UniqueFd newSocket(int family = AF_INET) {
  windows::ensureWinsock();
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return UniqueFd();
  return UniqueFd(static_cast<NativeHandle>(s));
}

void setBlocking(SOCKET s, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &mode);
}

}  // namespace

core::Result<UniqueFd> dialTCP(const core::Context& ctx, const std::string& ip, uint16_t port,
                               std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  windows::ensureWinsock();
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return core::fail("invalid IPv4 address " + ip);
  UniqueFd sock = newSocket();
  if (!sock.valid()) return core::fail(wsaError("socket", WSAGetLastError()));
  SOCKET s = windows::toSocket(sock.get());
  setBlocking(s, false);

  // The context wakes the wait through an event, so cancellation needs no polling.
  windows::OwnedHandle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake.valid()) return core::fail(lastSystemError("CreateEvent"));
  auto reg = ctx.onDone([h = wake.get()] { SetEvent(h); });
  windows::OwnedHandle ready(WSACreateEvent());
  if (!ready.valid()) return core::fail(wsaError("WSACreateEvent", WSAGetLastError()));

  const std::string target = ip + ":" + std::to_string(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return core::fail(wsaError("connect " + target, err));
    if (WSAEventSelect(s, ready.get(), FD_CONNECT) != 0) return core::fail(wsaError("connect " + target, WSAGetLastError()));
    auto deadline = core::Clock::now() + timeout;
    for (;;) {
      if (auto cerr = ctx.err()) return core::fail(*cerr);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core::Clock::now());
      if (left.count() <= 0) return core::fail("connect " + target + ": timed out");
      HANDLE handles[2] = {ready.get(), wake.get()};
      DWORD r = WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(left.count()));
      if (r == WAIT_OBJECT_0) break;
      if (r == WAIT_FAILED) return core::fail(lastSystemError("connect " + target));
    }
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(s, ready.get(), &events) != 0) return core::fail(wsaError("connect " + target, WSAGetLastError()));
    if ((events.lNetworkEvents & FD_CONNECT) && events.iErrorCode[FD_CONNECT_BIT] != 0) {
      return core::fail(wsaError("connect " + target, events.iErrorCode[FD_CONNECT_BIT]));
    }
    // Back to an ordinary socket: no event selection, blocking I/O for the threads that use it.
    WSAEventSelect(s, nullptr, 0);
  }
  if (auto cerr = ctx.err()) return core::fail(*cerr);
  setBlocking(s, true);
  setNoDelay(sock.get());
  return sock;
}

core::Result<UniqueFd> openStreamSocket(int family) {
  UniqueFd fd = newSocket(family);
  if (!fd.valid()) return core::fail(wsaError("socket", WSAGetLastError()));
  return fd;
}

core::Result<UniqueFd> acceptConnection(NativeHandle listener) {
  SOCKET s = accept(windows::toSocket(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR) return UniqueFd();
    return core::fail(wsaError("accept", err));
  }
  UniqueFd fd(static_cast<NativeHandle>(s));
  // The connection takes the listener's settings: not inherited, and non-blocking when the listener is;
  // it is handed over in blocking mode like every other socket.
  SetHandleInformation(windows::toHandle(fd.get()), HANDLE_FLAG_INHERIT, 0);
  setBlocking(s, true);
  return fd;
}

core::Result<LoopbackListener> listenLoopback(int backlog) {
  UniqueFd fd = newSocket();
  if (!fd.valid()) return core::fail(wsaError("listen tcp 127.0.0.1:0", WSAGetLastError()));
  SOCKET s = windows::toSocket(fd.get());
  // Another program may not take over the port while it is bound.
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return core::fail(wsaError("listen tcp 127.0.0.1:0", WSAGetLastError()));
  }
  return LoopbackListener{std::move(fd), ntohs(addr.sin_port)};
}

void keepFromChildren(NativeHandle socket) { SetHandleInformation(windows::toHandle(socket), HANDLE_FLAG_INHERIT, 0); }

void setNoDelay(NativeHandle socket) {
  BOOL on = TRUE;
  (void)setsockopt(windows::toSocket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void setKeepAlive(NativeHandle socket, const KeepAlive& probes) {
  SOCKET s = windows::toSocket(socket);
  BOOL on = TRUE;
  (void)setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  // Every Windows (and Wine) takes the idle time and the interval this way; the probe count then stays
  // the system's (ten).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(probes.idle).count());
  values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(probes.interval).count());
  DWORD returned = 0;
  (void)WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
  // Windows 10 version 1709 and later also take the count, which shortens the wait for a peer that is gone;
  // older systems refuse the option and keep their own.
  DWORD count = static_cast<DWORD>(probes.count);
  (void)setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count);
}

void shutdownSocket(NativeHandle socket) {
  (void)::shutdown(windows::toSocket(socket), SD_BOTH);
  // A recv blocked on another thread is not always woken by the shutdown alone; cancelling the socket's
  // pending I/O makes it return.
  CancelIoEx(windows::toHandle(socket), nullptr);
}

}  // namespace platform
