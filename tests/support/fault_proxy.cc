#include "support/fault_proxy.h"

#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "platform/socket.h"
#include "support/socket_io.h"

namespace testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One proxied connection: the accepted side, the side towards the target, and a pump for each direction.
// The pumps watch their source in short slices so that a change of mode or the end of the pair reaches
// them without closing a socket under their feet.
struct FaultProxy::Pair {
  platform::UniqueFd client, server;
  bool ending = false;          // under the proxy's mutex: the pumps return
  std::atomic<int> pumpsDone{0};  // both done: the accept loop closes the pair
  std::jthread outbound, inbound;
};

FaultProxy::FaultProxy(uint16_t targetPort, uint16_t listenPort) : targetPort_(targetPort) {
  if (listenPort == 0) {
    auto listener = platform::listenLoopback(16);
    if (!listener) throw std::runtime_error("fault proxy: " + listener.error().message());
    listener_ = std::move(listener->fd);
    port_ = listener->port;
  } else {
    listener_ = listenLoopbackAt(listenPort);
    if (!listener_.valid()) throw std::runtime_error("fault proxy: cannot listen on 127.0.0.1:" + std::to_string(listenPort));
    port_ = listenPort;
  }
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

void FaultProxy::refuse(bool on) {
  std::lock_guard lock(mu_);
  refusing_ = on;
}

void FaultProxy::delay(std::chrono::milliseconds each) {
  std::lock_guard lock(mu_);
  delay_ = each;
}

std::chrono::milliseconds FaultProxy::currentDelay() const {
  std::lock_guard lock(mu_);
  return delay_;
}

int FaultProxy::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

// Closes the pairs whose pumps have both returned, so that a long run holds only its open connections.
void FaultProxy::reapEnded() {
  std::list<std::unique_ptr<Pair>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = pairs_.begin(); it != pairs_.end();) {
      auto next = std::next(it);
      if ((*it)->pumpsDone.load() == 2) ended.splice(ended.end(), pairs_, it);
      it = next;
    }
  }
}

void FaultProxy::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    reapEnded();
    platform::UniqueFd client = acceptWithin(listener_.get(), 50ms);
    if (!client.valid()) continue;
    bool refusing;
    {
      std::lock_guard lock(mu_);
      ++accepted_;
      refusing = refusing_;
    }
    if (refusing) {
      resetOnClose(client.get());
      continue;  // closing resets it
    }
    platform::UniqueFd server = dialLoopback(targetPort_);
    if (!server.valid()) continue;  // the peer is not there: the client sees its connection close
    auto pair = std::make_unique<Pair>();
    pair->client = std::move(client);
    pair->server = std::move(server);
    Pair& p = *pair;
    std::lock_guard lock(mu_);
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

// Carries one direction. What is read waits in `inFlight` until its time has come, so the delay is a
// latency, not a limit on throughput; an end of stream is passed on once what came before it is.
void FaultProxy::pump(Pair& pair, bool outbound) {
  struct Done {
    std::atomic<int>& count;
    ~Done() { ++count; }
  } done{pair.pumpsDone};
  platform::NativeHandle from = outbound ? pair.client.get() : pair.server.get();
  platform::NativeHandle to = outbound ? pair.server.get() : pair.client.get();
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Chunk> inFlight;
  bool sourceEnded = false;
  auto endBoth = [&] {
    // One side ended: end the other too, as a path that carried the close would.
    platform::shutdownSocket(to);
    platform::shutdownSocket(from);
  };
  char buf[65536];
  while (waitForPass(pair)) {
    while (!inFlight.empty() && inFlight.front().due <= Clock::now()) {
      if (!sendAll(to, inFlight.front().bytes)) return endBoth();
      inFlight.pop_front();
    }
    if (sourceEnded && inFlight.empty()) return endBoth();
    auto slice = std::chrono::milliseconds(20);
    if (!inFlight.empty()) {
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(inFlight.front().due - Clock::now()));
      slice = std::max(slice, std::chrono::milliseconds(0));
    }
    if (sourceEnded) {
      std::this_thread::sleep_for(slice);
      continue;
    }
    if (!readableWithin(from, slice)) continue;
    // The mode may have changed while waiting: a blackhole reads nothing more.
    if (!waitForPass(pair)) return;
    auto got = platform::readSome(from, std::span(buf, sizeof buf));
    if (!got || *got == 0) {
      sourceEnded = true;
      continue;
    }
    auto latency = currentDelay();
    if (latency == 0ms && inFlight.empty()) {
      if (!sendAll(to, std::string_view(buf, *got))) return endBoth();
      continue;
    }
    inFlight.push_back({Clock::now() + latency, std::string(buf, *got)});
  }
}

}  // namespace testsupport
