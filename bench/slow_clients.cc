// The control panel's status route while 1,000 local clients each send their request one byte a second
// and dial again whenever the server closes them (a local process holding the panel's places), served by
// the provider's own server, handler and limits in this process.
//   - "p50_ms", "max_ms": the latency of an authorised status request on a fresh connection under that
//     load, connect to last byte;
//   - "trickling": the slow connections open when the measurement ended;
//   - goal: max under 1 s (the panel stays usable; alone the request takes milliseconds).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "platform/fd.h"
#include "provider/app/app.h"
#include "provider/app/control_api.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlowClients = 1000;
constexpr auto kByteInterval = std::chrono::seconds(1);

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return samples[k];
}

platform::UniqueFd dial(uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return platform::UniqueFd();
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One GET of the status route on a fresh connection; false when the reply is not a whole 200. A reply
// is waited for up to two minutes, so that a server that makes it wait for the slow clients still gives
// a figure.
bool getStatus(uint16_t port, const std::string& request) {
  platform::UniqueFd fd = dial(port);
  if (!fd.valid()) return false;
  timeval bound{.tv_sec = 120, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string reply;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  return reply.starts_with("HTTP/1.1 200");
}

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
    c.fd = dial(port_);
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

  testsupport::TempDir home;
  auto server = net::HttpServer::listen("127.0.0.1", 0);
  if (!server) return state.SkipWithError(server.error().message().c_str());
  const std::string host = (*server)->address();
  const std::string session(64, 'a');
  provider::App a(home.path(), session, host);
  a.withState([](provider::State& s) { s.Phase = "Stopped"; });
  net::HttpServer* srv = server->get();
  std::jthread serving([&] {
    (void)srv->serve([&a](const net::HttpRequest& req, net::HttpResponse& res) { provider::handler(a, req, res); },
                     provider::controlPanelLimits());
  });
  const auto port = static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + session +
                              "\r\nConnection: close\r\n\r\n";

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
      if (!ok) {
        srv->close();
        return state.SkipWithError("the status route did not answer 200");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    trickling = slow.open();
  }
  srv->close();
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["max_ms"] = *std::max_element(samples.begin(), samples.end());
  state.counters["trickling"] = static_cast<double>(trickling);
}
BENCHMARK(StatusUnderSlowClients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
