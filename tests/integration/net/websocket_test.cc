// The client WebSocket link against the fake coordinator's WebSocket server, plain and over TLS.
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "fakes/coordinator/tls_identity.h"
#include "fakes/coordinator/transport.h"

namespace {

using namespace std::chrono_literals;

// A server that accepts upgrades (all but those its paths refuse) and keeps its links until it stops.
struct LinkServer {
  explicit LinkServer(bool tls) {
    std::optional<fakes::TlsIdentity> identity;
    if (tls) {
      auto made = fakes::selfSignedIdentity();
      EXPECT_TRUE(made) << made.error().message();
      if (made) identity = *made;
    }
    auto listening = fakes::HttpWsServer::listen(
        "127.0.0.1", 0, identity,
        fakes::Routing{[](const fakes::Received& r) -> std::optional<fakes::Reply> {
                         // "/refused/<status>" answers the upgrade with that status; "/hang-up" closes
                         // the connection without an answer; anything else is upgraded.
                         if (r.path.starts_with("/refused/")) return fakes::Reply::error(std::stoi(r.path.substr(9)), "no");
                         if (r.path == "/hang-up") {
                           fakes::Reply silent;
                           silent.hangUp = true;
                           return silent;
                         }
                         return std::nullopt;
                       },
                       [this](std::shared_ptr<fakes::WsLink> link) {
                         std::lock_guard lock(mu);
                         links.push_back(std::move(link));
                       }});
    EXPECT_TRUE(listening) << listening.error().message();
    if (!listening) return;
    server = std::move(*listening);
    origin = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server->port());
    options.url = origin + "/link";
    if (identity) options.trustedCA = identity->certificatePem;
  }
  ~LinkServer() {
    if (server) server->stop();
  }

  std::mutex mu;  // guards links
  std::vector<std::shared_ptr<fakes::WsLink>> links;
  std::unique_ptr<fakes::HttpWsServer> server;
  std::string origin;
  net::DialOptions options;
};

// A dial whose context ends at any moment (before the connection, during the TLS handshake, between the
// handshake's steps, during the upgrade or just after it) ends with the context's error or with a working
// link, and never races the link's own I/O thread. Under ThreadSanitizer this sweeps every step of the
// handshake for a setting made from the caller's thread while a cancellation closes the socket.
TEST(WebSocketDial, EndsCleanlyWhenItsContextEndsAtAnyMoment) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    LinkServer server(tls);
    ASSERT_TRUE(server.server);

    // How long a whole dial takes here, so that the cancellations spread from before its start to well
    // after its end.
    auto began = std::chrono::steady_clock::now();
    auto first = net::WebSocket::dial(core::Context::background(), server.options);
    ASSERT_TRUE(first) << first.error().message();
    auto span = std::chrono::steady_clock::now() - began;

    constexpr int kTries = 60;
    int ended = 0, linked = 0;
    for (int i = 0; i < kTries; ++i) {
      auto [ctx, cancel] = core::withCancel(core::Context::background());
      if (i == 0) cancel();
      std::jthread canceller([&, cancel = cancel] {
        std::this_thread::sleep_for(2 * span * i / kTries);
        cancel();
      });
      auto dialled = net::WebSocket::dial(ctx, server.options);
      if (dialled) {
        ++linked;
        EXPECT_TRUE((*dialled)->write(core::Context::background(), "still works"));
      } else {
        ++ended;
        EXPECT_TRUE(dialled.error().is(core::canceled())) << dialled.error().message();
      }
    }
    // Both outcomes were reached, so the sweep covered the handshake from its start to its end.
    EXPECT_GT(ended, 0);
    EXPECT_GT(linked, 0);
  }
}

// Only an answer other than the upgrade is a refusal, with its status; a peer that goes away before
// answering is an error of the link, never a refusal (the tunnel would report it as the coordinator's
// HTTP error).
TEST(WebSocketDial, RefusalCarriesTheAnswersStatusAndAHangUpIsNone) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    LinkServer server(tls);
    ASSERT_TRUE(server.server);
    for (int status : {401, 403, 404, 500, 503}) {
      auto options = server.options;
      options.url = server.origin + "/refused/" + std::to_string(status);
      auto dialled = net::WebSocket::dial(core::Context::background(), options);
      ASSERT_FALSE(dialled);
      const auto* refused = dialled.error().as<net::HandshakeRefused>();
      ASSERT_NE(refused, nullptr) << dialled.error().message();
      EXPECT_EQ(refused->status, status);
    }
    auto options = server.options;
    options.url = server.origin + "/hang-up";
    auto dialled = net::WebSocket::dial(core::Context::background(), options);
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().as<net::HandshakeRefused>(), nullptr) << dialled.error().message();
  }
}

}  // namespace
