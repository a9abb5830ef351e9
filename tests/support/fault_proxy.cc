#include "support/fault_proxy.h"

#include <chrono>
#include <stdexcept>
#include <string_view>

#include "platform/io.h"
#include "platform/socket.h"
#include "support/socket_io.h"

namespace testsupport {

using namespace std::chrono_literals;

// One proxied connection: the accepted side, the side towards the target, and a pump for each direction.
// The pumps watch their source in short slices so that a change of mode or the end of the pair reaches
// them without closing a socket under their feet.
struct FaultProxy::Pair {
  platform::UniqueFd client, server;
  bool ending = false;  // under the proxy's mutex: the pumps return
  std::jthread outbound, inbound;
};

FaultProxy::FaultProxy(uint16_t targetPort) : targetPort_(targetPort) {
  auto listener = platform::listenLoopback(16);
  if (!listener) throw std::runtime_error("fault proxy: " + listener.error().message());
  listener_ = std::move(listener->fd);
  port_ = listener->port;
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

FaultProxy::~FaultProxy() {
  acceptor_.request_stop();
  acceptor_.join();
  std::list<std::unique_ptr<Pair>> pairs;
  {
    std::lock_guard lock(mu_);
    for (auto& pair : pairs_) pair->ending = true;
    pairs.swap(pairs_);
  }
  changed_.notify_all();
  // Each pair's threads join before its sockets close: members end in reverse order.
  pairs.clear();
}

void FaultProxy::pass() {
  {
    std::lock_guard lock(mu_);
    mode_ = Mode::pass;
  }
  changed_.notify_all();
}

void FaultProxy::blackhole() {
  std::lock_guard lock(mu_);
  mode_ = Mode::blackhole;
}

void FaultProxy::cut() {
  std::list<std::unique_ptr<Pair>> pairs;
  {
    std::lock_guard lock(mu_);
    for (auto& pair : pairs_) pair->ending = true;
    pairs.swap(pairs_);
  }
  changed_.notify_all();
  for (auto& pair : pairs) {
    pair->outbound.join();
    pair->inbound.join();
    resetOnClose(pair->client.get());
    resetOnClose(pair->server.get());
  }
}

int FaultProxy::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void FaultProxy::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    platform::UniqueFd client = acceptWithin(listener_.get(), 50ms);
    if (!client.valid()) continue;
    platform::UniqueFd server = dialLoopback(targetPort_);
    if (!server.valid()) continue;  // the peer is not there: the client sees its connection close
    auto pair = std::make_unique<Pair>();
    pair->client = std::move(client);
    pair->server = std::move(server);
    Pair& p = *pair;
    std::lock_guard lock(mu_);
    ++accepted_;
    p.outbound = std::jthread([this, &p] { pump(p, true); });
    p.inbound = std::jthread([this, &p] { pump(p, false); });
    pairs_.push_back(std::move(pair));
  }
}

// Waits while the path is a blackhole; false once the pair is ending.
bool FaultProxy::waitForPass(const Pair& pair) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return pair.ending || mode_ == Mode::pass; });
  return !pair.ending;
}

void FaultProxy::pump(Pair& pair, bool outbound) {
  platform::NativeHandle from = outbound ? pair.client.get() : pair.server.get();
  platform::NativeHandle to = outbound ? pair.server.get() : pair.client.get();
  char buf[65536];
  while (waitForPass(pair)) {
    if (!readableWithin(from, 20ms)) continue;
    // The mode may have changed while waiting: a blackhole reads nothing more.
    if (!waitForPass(pair)) return;
    auto got = platform::readSome(from, std::span(buf, sizeof buf));
    if (!got || *got == 0 || !sendAll(to, std::string_view(buf, *got))) {
      // One side ended: end the other too, as a path that carried the close would.
      platform::shutdownSocket(to);
      platform::shutdownSocket(from);
      return;
    }
  }
}

}  // namespace testsupport
