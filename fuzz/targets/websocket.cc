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

// No fake stacks for stack-use-after-return: every input builds a link, which starts an I/O thread,
// and a new thread's first fake stack costs page faults, then a TLB shootdown on its release: half of
// each run's time. The sanitizer test stage covers the link's lifetimes with that detection on.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool asStream = data[0] & 1;
  std::size_t piece = data[0] >> 1;

  // No deadline: a link that hangs is a finding (libFuzzer's -timeout).
  auto ctx = core::withCancel(core::Context::background());
  net::DialOptions options;
  options.readLimit = 1 << 16;
  const net::ParsedURL url{.secure = false, .host = "127.0.0.1", .port = "80", .target = "/fuzz"};
  auto link = std::make_unique<net::wslink::Link<fuzzsupport::WebSocketPeer>>(
      nullptr, std::string(fuzzsupport::text(data + 1, size - 1)), piece);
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
