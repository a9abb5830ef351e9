#include "provider/modes/collective/tunnel.h"

#include "core/defer.h"

#include <thread>

#include "core/sync.h"
#include "net/tcp.h"
#include "net/url.h"
#include "net/websocket.h"
#include "provider/coordinator/client.h"
#include "platform/byte_stream.h"
#include "weightcache/relay.h"

namespace provider {

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

// The coordinator's link as one side of the relay. A close from the coordinator is the stream's normal end.
class LinkStream final : public platform::ByteStream {
 public:
  explicit LinkStream(net::WebSocketByteStream& link) : link_(link) {}

  core::Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    auto n = link_.read(buf);
    if (!n && n.error().as<net::PeerClosed>()) return core::fail(platform::endOfStream());
    return n;
  }
  core::Result<void> write(std::string_view data) override { return link_.write(data); }
  void close() override { link_.close(); }

 private:
  net::WebSocketByteStream& link_;
};

// Moves bytes from the local server to the coordinator until either side fails or ends.
core::Result<void> copy(platform::ByteStream& from, platform::ByteStream& to) {
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    auto n = from.read(buf);
    if (!n) return core::fail(n.error());
    if (auto w = to.write(std::string_view(buf.data(), *n)); !w) return w;
  }
}

// Moves bytes from the coordinator to the local server, sending them straight from the link's receive
// buffer: tensor uploads are the bulk of the traffic.
core::Result<void> forward(net::WebSocketByteStream& from, platform::ByteStream& to) {
  for (;;) {
    auto bytes = from.peek();
    if (!bytes) return core::fail(bytes.error());
    if (auto w = to.write(*bytes); !w) return w;
    from.consume(bytes->size());
  }
}

}  // namespace

core::Result<void> tunnel(const core::Context& ctx, const std::string& url, const std::string& token,
                          const std::string& rpcAddress, weightcache::Cache* cache, const TunnelPolicy& policy,
                          const std::function<void()>& connected) {
  if (!net::encryptedOrLoopbackLink(url)) {
    return core::fail(makePermanentConnectionError(kEncryptedLinkRequired));
  }

  net::DialOptions options;
  options.url = url;
  options.headers = {{"Authorization", "Bearer " + token}};
  options.timeout = policy.dialLimit;
  options.readLimit = policy.readLimit;
  options.trustedCA = policy.trustedCA;
  options.liveness = policy.liveness;
  auto dialled = net::WebSocket::dial(ctx, options);
  if (!dialled) {
    if (auto refused = dialled.error().as<net::HandshakeRefused>()) {
      return core::fail(makeCoordinatorHTTPError(refused->status, ""));
    }
    if (auto err = ctx.err()) return core::fail(*err);
    return core::fail("Collective connection unavailable");
  }
  std::unique_ptr<net::WebSocket> link = std::move(*dialled);
  core::Defer closeLink([&] { link->closeNow(); });

  auto rpc = net::splitHostPort(rpcAddress);
  core::Result<platform::UniqueFd> dialledLocal = core::fail("invalid local address");
  if (rpc) dialledLocal = net::dialTCP(ctx, rpc->first, rpc->second, policy.connectLimit);
  if (!dialledLocal) {
    if (auto err = ctx.err()) return core::fail(*err);
    return core::fail(makePermanentConnectionError(kLocalServiceUnavailable));
  }
  // Closing shuts the socket down, which wakes a thread blocked on it; the descriptor goes with the object,
  // after every thread that uses it has ended.
  platform::SocketStream local(std::move(*dialledLocal));
  core::Defer closeLocal([&] { local.close(); });

  net::WebSocketByteStream byteStream(*link, ctx, policy.writeLimit);
  link->setReadLimit(policy.readLimit);
  LinkStream stream(byteStream);
  core::Defer closeStream([&] { stream.close(); });
  auto closeAll = ctx.onDone([&] {
    local.close();
    link->closeNow();
  });
  if (connected) connected();

  if (cache != nullptr) {
    // How an established connection ended is not reported, only whether it was stopped.
    (void)weightcache::relay(ctx, stream, local, cache);
    if (auto err = ctx.err()) return core::fail(*err);
    return {};
  }

  // How an established connection ended is not reported: the channel only says that one direction did.
  core::Channel<bool> ended(2);
  std::jthread toLocal([&] {
    (void)forward(byteStream, local);
    ended.trySend(true);
  });
  std::jthread toLink([&] {
    (void)copy(local, stream);
    ended.trySend(true);
  });
  (void)ended.receive(ctx);
  local.close();
  link->closeNow();
  toLocal.join();
  toLink.join();
  if (auto err = ctx.err()) return core::fail(*err);
  return {};
}

}  // namespace provider
