// The control panel's status route while 1,000 local clients each send their request one byte a second
// and dial again whenever the server closes them (a local process holding the panel's places), served by
// the provider's own server, handler and limits in this process.
//   - "p50_ms", "max_ms": the latency of an authorised status request on a fresh connection under that
//     load, connect to last byte;
//   - "trickling": the slow connections open when the measurement ended;
//   - goal: max under 1 s (the panel stays usable; alone the request takes milliseconds).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/panel_server.h"
#include "provider/app/control_api.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::getStatus;
using benchsupport::percentile;

constexpr std::size_t kSlowClients = 1000;
constexpr auto kByteInterval = std::chrono::seconds(1);

// The slow clients on one thread: each sends the next byte of a request far longer than the header
// deadline lets it finish, one byte a second, and dials again at once when the server closes it.
class SlowClients {
 public:
  SlowClients(uint16_t port, std::string request) : port_(port), request_(std::move(request)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  std::size_t open() const { return open_.load(); }

 private:
  struct Client {
    platform::UniqueFd fd;
    std::size_t sent = 0;
    Clock::time_point next;
  };

  // A client's first byte goes with its dial, as a client's request does: a connection the server
  // accepts has always sent something.
  void redial(Client& c, Clock::time_point now) {
    c.fd = benchsupport::dialLoopback(port_);
    c.sent = 0;
    c.next = now;
    sendNext(c);
  }

  bool sendNext(Client& c) {
    char byte = request_[c.sent % request_.size()];
    if (::send(c.fd.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return false;
    ++c.sent;
    c.next += kByteInterval;
    return true;
  }

  void run(const std::stop_token& stop) {
    std::vector<Client> clients(kSlowClients);
    auto now = Clock::now();
    for (auto& c : clients) redial(c, now);
    std::vector<pollfd> polled(clients.size());
    char sink[256];
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < clients.size(); ++i) polled[i] = {clients[i].fd.get(), POLLIN, 0};
      ::poll(polled.data(), polled.size(), 10);
      now = Clock::now();
      std::size_t open = 0;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        // Whatever the server sends means it is done with this client: an error reply or the close.
        if (!c.fd.valid() || (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          (void)::recv(c.fd.get(), sink, sizeof sink, MSG_DONTWAIT);
          redial(c, now);
        } else if (now >= c.next && !sendNext(c)) {
          redial(c, now);
        }
        if (c.fd.valid()) ++open;
      }
      open_ = open;
    }
  }

  uint16_t port_;
  std::string request_;
  std::atomic<std::size_t> open_{0};
  std::jthread thread_;
};

void StatusUnderSlowClients(benchmark::State& state) {
  // A descriptor per slow client on this side, and the server's own.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4 * kSlowClients));
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kSlowClients + 256) return state.SkipWithError("too few descriptors for the slow clients");

  std::unique_ptr<benchsupport::PanelServer> panel;
  try {
    panel = std::make_unique<benchsupport::PanelServer>();
  } catch (const std::runtime_error& e) {
    return state.SkipWithError(e.what());
  }
  const uint16_t port = panel->port();
  const std::string& request = panel->statusRequest();

  std::vector<double> samples;
  std::size_t trickling = 0;
  {
    SlowClients slow(port, request);
    // Past the first header deadline, so that what is measured is the steady state: every place taken
    // by clients that dialled again after the server closed them, and the rest queued behind.
    std::this_thread::sleep_for(provider::controlPanelLimits().readHeaderTimeout + 2 * kByteInterval);
    for (auto _ : state) {
      auto start = Clock::now();
      bool ok = getStatus(port, request);
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!ok) return state.SkipWithError("the status route did not answer 200");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    trickling = slow.open();
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["max_ms"] = *std::max_element(samples.begin(), samples.end());
  state.counters["trickling"] = static_cast<double>(trickling);
}
BENCHMARK(StatusUnderSlowClients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
