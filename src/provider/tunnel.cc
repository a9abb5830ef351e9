/*
 * Carries bytes both ways between a coordinator WebSocket and a local TCP server. The tunnel
 * function checks the URL, dials the coordinator and then the local server, and runs one thread
 * per direction over the same link and socket. When one direction ends or the context is done, it
 * shuts both connections, which releases the other thread, and joins the two. Setup failures are
 * returned as errors, while the end of an established connection counts as success unless the
 * context has ended.
 */
#include "provider/tunnel.h"

#include <sys/socket.h>

#include <thread>

#include "core/sync.h"
#include "net/tcp.h"
#include "net/websocket.h"
#include "provider/coordinator.h"

namespace provider {

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

// The coordinator's bytes into the local connection.
core::Result<void> copyToLocal(net::WebSocketByteStream& link, int local) {
  // The loop has no successful end: it runs until the link or the local socket fails, and that
  // error is the result.
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    auto n = link.read(buf);
    if (!n) return core::fail(n.error());
    if (auto w = net::writeAll(local, std::string_view(buf.data(), *n)); !w) return w;
  }
}

// The local server's bytes onto the link, one message per read.
core::Result<void> copyToLink(int local, net::WebSocketByteStream& link) {
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    ssize_t n = recv(local, buf.data(), buf.size(), 0);
    // A signal interrupted the call before any byte arrived, so nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::fail("local connection closed");
    if (auto w = link.write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) return w;
  }
}

}  // namespace

core::Result<void> tunnel(const core::Context& ctx, const std::string& url, const std::string& token,
                          const std::string& rpcAddress, weightcache::Cache* cache, const tunnelPolicy& policy) {
  // Tested before dialling because the handshake headers carry the bearer token.
  if (!url.starts_with("wss://") && !url.starts_with("ws://127.0.0.1:")) {
    return core::fail(makePermanentConnectionError("Encrypted coordinator connection required"));
  }

  net::DialOptions options;
  options.url = url;
  options.headers = {{"Authorization", "Bearer " + token}};
  options.timeout = policy.dialLimit;
  options.readLimit = policy.readLimit;
  auto dialled = net::WebSocket::dial(ctx, options);
  if (!dialled) {
    if (auto refused = dialled.error().as<net::HandshakeRefused>()) {
      return core::fail(makeCoordinatorHTTPError(refused->status, ""));
    }
    // The context's own error comes first, so a cancelled dial is not reported as an unavailable
    // connection.
    if (auto err = ctx.err()) return core::fail(*err);
    return core::fail("Collective connection unavailable");
  }
  std::unique_ptr<net::WebSocket> link = std::move(*dialled);
  // Closes the link on every return below; being declared after the link, it runs before the link
  // is destroyed.
  struct CloseLink {
    net::WebSocket& ws;
    ~CloseLink() { ws.closeNow(); }
  } closeLink{*link};

  auto rpc = net::splitHostPort(rpcAddress);
  // Starts as a failure so that an address that does not split and a dial that fails share the
  // error path below.
  core::Result<platform::UniqueFd> local = core::fail("invalid local address");
  if (rpc) local = net::dialTCP(ctx, rpc->first, rpc->second, policy.connectLimit);
  if (!local) {
    if (auto err = ctx.err()) return core::fail(*err);
    return core::fail(makePermanentConnectionError("Local GPU service unavailable"));
  }
  platform::UniqueFd localConn = std::move(*local);
  const int fd = localConn.get();
  // Shutting the socket down wakes a thread blocked on it; the descriptor closes after the threads end.
  struct ShutLocal {
    int fd;
    ~ShutLocal() { shutdown(fd, SHUT_RDWR); }
  } shutLocal{fd};

  link->setReadLimit(policy.readLimit);
  net::WebSocketByteStream stream(*link, ctx);
  // recv does not watch the context, so cancellation has to shut the socket down to wake the
  // thread blocked in it.
  auto closeAll = ctx.onDone([&] {
    shutdown(fd, SHUT_RDWR);
    link->closeNow();
  });

  if (cache != nullptr) {
    return core::fail("Collective weight cache is not available in this build yet.");
  }

  // One slot per thread: only the first result is received, and the second still finds room.
  core::Channel<core::Result<void>> results(2);
  std::jthread toLocal([&] { results.trySend(copyToLocal(stream, fd)); });
  std::jthread toLink([&] { results.trySend(copyToLink(fd, stream)); });
  auto first = results.receive(ctx);
  // Both ends must be shut before the joins, or a thread still blocked on its connection would
  // keep them waiting.
  shutdown(fd, SHUT_RDWR);
  link->closeNow();
  toLocal.join();
  toLink.join();
  if (auto err = ctx.err()) return core::fail(*err);
  (void)first;  // how an established connection ended is not reported
  return {};
}

}  // namespace provider
