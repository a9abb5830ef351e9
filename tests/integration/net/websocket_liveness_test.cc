// How a WebSocket link notices a peer that is gone while its connection looks open: pings on a quiet
// link, the silence limit, the byte stream's write limit and the socket's TCP keepalive, with the path
// to the peer broken by a fault proxy.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/resume.h"
#include "core/sync.h"
#include "fakes/coordinator/transport.h"
#include "net/websocket.h"
#include "support/fault_proxy.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;

// The peer: a WebSocket server that upgrades every request and answers pings, as any peer does.
struct Peer {
  Peer() {
    auto listening = fakes::HttpWsServer::listen(
        "127.0.0.1", 0, std::nullopt,
        fakes::Routing{[](const fakes::Received&) -> std::optional<fakes::Reply> { return std::nullopt; },
                       [this](std::shared_ptr<fakes::WsLink> link) {
                         std::lock_guard lock(mu);
                         links.push_back(std::move(link));
                       }});
    EXPECT_TRUE(listening) << listening.error().message();
    if (listening) server = std::move(*listening);
  }
  ~Peer() {
    if (server) server->stop();
  }
  std::shared_ptr<fakes::WsLink> link(std::size_t i) {
    std::lock_guard lock(mu);
    return i < links.size() ? links[i] : nullptr;
  }

  std::mutex mu;  // guards links
  std::vector<std::shared_ptr<fakes::WsLink>> links;
  std::unique_ptr<fakes::HttpWsServer> server;
};

// Scaled-down timing: the release pings after 15 s and gives up after 35 s.
const net::Liveness kFast{100ms, 300ms};
// Room for a loaded machine on top of a limit.
constexpr auto kSlack = 1500ms;

net::DialOptions through(const testsupport::FaultProxy& proxy) {
  net::DialOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(proxy.port()) + "/link";
  options.timeout = 5s;
  options.liveness = kFast;
  return options;
}

TEST(WebSocketLiveness, AQuietLivePeerKeepsTheLinkASilentOrResetPathEndsItInBound) {
  enum class Fault { none, blackhole, cut };
  struct Case {
    const char* name;
    Fault fault;
  };
  for (const Case& c : {Case{"quiet but alive", Fault::none}, Case{"blackholed", Fault::blackhole},
                        Case{"reset", Fault::cut}}) {
    SCOPED_TRACE(c.name);
    Peer peer;
    ASSERT_TRUE(peer.server);
    testsupport::FaultProxy proxy(peer.server->port());
    auto ws = net::WebSocket::dial(core::Context::background(), through(proxy));
    ASSERT_TRUE(ws) << ws.error().message();

    core::Result<net::Message> got = core::fail("not read");
    core::Event done;
    std::jthread reader([&] {
      got = (*ws)->read(core::Context::background());
      done.set();
    });
    auto faultAt = core::Clock::now();
    if (c.fault == Fault::blackhole) proxy.blackhole();
    if (c.fault == Fault::cut) proxy.cut();
    if (c.fault == Fault::none) {
      // Quiet for several silence limits: only the pongs keep the link.
      std::this_thread::sleep_for(4 * kFast.silenceLimit);
      EXPECT_FALSE(done.isSet()) << "a live peer's link must not end: " << got.error().message();
      ASSERT_NE(peer.link(0), nullptr);
      peer.link(0)->send("after the quiet");
    }
    ASSERT_TRUE(done.waitFor(kFast.silenceLimit + kSlack));
    auto took = core::Clock::now() - faultAt;
    switch (c.fault) {
      case Fault::none:
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->data, "after the quiet");
        break;
      case Fault::blackhole:
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(net::linkSilent())) << got.error().message();
        EXPECT_GE(took, kFast.silenceLimit - kFast.pingAfter) << "a ping must have had its chance first";
        break;
      case Fault::cut:
        ASSERT_FALSE(got);
        EXPECT_FALSE(got.error().is(net::linkSilent())) << "a reset is seen at once, not as silence";
        EXPECT_LT(took, kFast.silenceLimit);
        break;
    }
    (*ws)->closeNow();
  }
}

// A wake from sleep: quiet long before the link's own ping is due, each link pings at once, a dead one
// ends within the answer time (silenceLimit - pingAfter) and a live one answers and stays; a link with
// the watch turned off is left alone.
TEST(WebSocketLiveness, AResumeMakesTheLinkCheckItsPeerAtOnce) {
  // Its own ping would come only after 5 s: anything sooner is the resume's doing.
  const net::Liveness slowWatch{5s, 5s + 300ms};
  const auto answerTime = slowWatch.silenceLimit - slowWatch.pingAfter;
  struct Case {
    const char* name;
    net::Liveness liveness;
    bool blackholed;
    bool ends;
  };
  for (const Case& c : {Case{"dead", slowWatch, true, true}, Case{"alive", slowWatch, false, false},
                        Case{"dead, watch off", net::Liveness{0ms, 0ms}, true, false}}) {
    SCOPED_TRACE(c.name);
    Peer peer;
    ASSERT_TRUE(peer.server);
    testsupport::FaultProxy proxy(peer.server->port());
    auto options = through(proxy);
    options.liveness = c.liveness;
    auto ws = net::WebSocket::dial(core::Context::background(), options);
    ASSERT_TRUE(ws) << ws.error().message();
    core::Result<net::Message> got = core::fail("not read");
    core::Event done;
    std::jthread reader([&] {
      got = (*ws)->read(core::Context::background());
      done.set();
    });
    if (c.blackholed) proxy.blackhole();
    // The reader is waiting before the wake comes: only then is the peer's silence counted.
    std::this_thread::sleep_for(100ms);
    auto wokeAt = core::Clock::now();
    core::resumes().announce();
    if (c.ends) {
      ASSERT_TRUE(done.waitFor(answerTime + kSlack)) << "a dead link must end soon after the wake";
      EXPECT_LT(core::Clock::now() - wokeAt, slowWatch.pingAfter);
      EXPECT_GE(core::Clock::now() - wokeAt, answerTime) << "the ping must have had its chance first";
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(net::linkSilent())) << got.error().message();
    } else {
      EXPECT_FALSE(done.waitFor(3 * answerTime)) << "the link must hold: " << got.error().message();
      if (!c.blackholed) {
        ASSERT_NE(peer.link(0), nullptr);
        peer.link(0)->send("after the wake");
        ASSERT_TRUE(done.waitFor(kSlack));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->data, "after the wake");
      }
    }
    (*ws)->closeNow();
  }
}

TEST(WebSocketLiveness, AByteStreamWriteThatThePeerNeverTakesFailsWithinItsLimit) {
  Peer peer;
  ASSERT_TRUE(peer.server);
  testsupport::FaultProxy proxy(peer.server->port());
  auto ws = net::WebSocket::dial(core::Context::background(), through(proxy));
  ASSERT_TRUE(ws) << ws.error().message();
  proxy.blackhole();
  constexpr auto kWriteLimit = 300ms;
  net::WebSocketByteStream stream(**ws, core::Context::background(), kWriteLimit);
  const std::string chunk(256 * 1024, 'x');
  // The system's buffers take a few megabytes before a write has to wait for the peer.
  auto started = core::Clock::now();
  core::Result<void> wrote;
  core::Clock::time_point lastStart;
  for (int i = 0; i < 1000 && wrote; ++i) {
    lastStart = core::Clock::now();
    wrote = stream.write(chunk);
  }
  ASSERT_FALSE(wrote) << "a peer that takes nothing must fail a write";
  EXPECT_TRUE(wrote.error().is(core::deadlineExceeded())) << wrote.error().message();
  EXPECT_GE(core::Clock::now() - lastStart, kWriteLimit);
  EXPECT_LT(core::Clock::now() - lastStart, kWriteLimit + kSlack);
  EXPECT_LT(core::Clock::now() - started, 20s);
}

#ifndef _WIN32
// The socket's options are read through /proc's list of connections, which only Linux has; the Windows
// layer's keepalive call is the same single function.
TEST(WebSocketLiveness, TheLinksSocketHasTCPKeepalive) {
  Peer peer;
  ASSERT_TRUE(peer.server);
  testsupport::FaultProxy proxy(peer.server->port());
  auto ws = net::WebSocket::dial(core::Context::background(), through(proxy));
  ASSERT_TRUE(ws) << ws.error().message();
  auto dialled = testsupport::loopbackConnections(proxy.port(), false);
  ASSERT_EQ(dialled.size(), 1u);
  auto probes = testsupport::keepAlive(dialled.front());
  ASSERT_TRUE(probes) << "keepalive is off";
  const platform::KeepAlive wanted;
  EXPECT_EQ(probes->idle, wanted.idle);
  EXPECT_EQ(probes->interval, wanted.interval);
  EXPECT_EQ(probes->count, wanted.count);
}

#endif

}  // namespace

#ifndef _WIN32
#include <sys/resource.h>
namespace {
double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}
}  // namespace

// A wake that comes while the link's ping is stuck behind a write the dead peer never takes: the link
// must wait for the answer time, not spin on a timer that is always due.
TEST(WebSocketLiveness, AResumeWhileAPingIsStuckBehindAWriteDoesNotSpin) {
  Peer peer;
  ASSERT_TRUE(peer.server);
  testsupport::FaultProxy proxy(peer.server->port());
  auto options = through(proxy);
  options.liveness = net::Liveness{100ms, 4s};
  auto ws = net::WebSocket::dial(core::Context::background(), options);
  ASSERT_TRUE(ws) << ws.error().message();
  core::Event readDone, writeDone;
  std::jthread reader([&] {
    (void)(*ws)->read(core::Context::background());
    readDone.set();
  });
  proxy.blackhole();
  std::jthread writer([&] {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 200; ++i) {
      if (!(*ws)->write(core::Context::background(), chunk)) break;
    }
    writeDone.set();
  });
  // The write fills the buffers and blocks; the quiet then makes the link ping, behind it.
  std::this_thread::sleep_for(700ms);
  ASSERT_FALSE(writeDone.isSet()) << "the write should be blocked by the blackhole";
  double before = processCpuSeconds();
  core::resumes().announce();
  std::this_thread::sleep_for(1s);
  double used = processCpuSeconds() - before;
  EXPECT_LT(used, 0.3) << "CPU seconds used in the second after the wake";
  (*ws)->closeNow();
}
#endif
