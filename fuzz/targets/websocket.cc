// WebSocket message assembly on the client link, over an in-memory peer that accepts the upgrade, then
// hands out the input as raw frame bytes and ends the stream. The first byte chooses how: its lowest bit
// reads the link by whole messages (0) or as the byte stream the tunnel reads (1), the rest give the most
// bytes one transport read returns (0: all at once), so that frames and their headers arrive split at
// every point.
#include <cstdlib>
#include <memory>
#include <string>

#include "core/context.h"
#include "net/websocket.h"
#include "net/websocket_link.h"
#include "support/fuzz_input.h"
#include "support/websocket_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool asStream = data[0] & 1;
  std::size_t piece = data[0] >> 1;

  // No deadline: a link that hangs is a finding (libFuzzer's -timeout).
  auto ctx = core::withCancel(core::Context::background());
  net::DialOptions options;
  // Below the inputs' usual size, so that messages over the limit are among them.
  options.readLimit = 1024;
  const net::ParsedURL url{.secure = false, .host = "127.0.0.1", .port = "80", .target = "/fuzz"};
  // Buffers sized for the inputs, not for a network: a megabyte each would cost two thirds of a run.
  auto link = std::make_unique<net::wslink::Link<fuzzsupport::WebSocketPeer>>(
      nullptr, net::wslink::LinkBuffers{.transport = 4096, .streamRing = 4096},
      std::string(fuzzsupport::text(data + 1, size - 1)), piece);
  if (!link->handshake(ctx.ctx, url, options)) std::abort();
  net::WebSocket ws(std::move(link));
  if (asStream) {
    net::WebSocketByteStream stream(ws, ctx.ctx);
    char buf[512];
    while (stream.read(buf)) {
    }
  } else {
    while (ws.read(ctx.ctx)) {
    }
  }
  ws.closeNow();
  return 0;
}
