// The control panel's status route under a steady load of 100 requests per second, each on a connection
// of its own (the worst case of a page that polls: nothing reused), served by the provider's own server,
// handler and limits in this process.
//   - "p50_ms", "p99_ms": the round-trip latency percentiles of one request, connect to last byte;
//   - goal: p99 under 2 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return samples[k];
}

// One GET of the status route on a fresh connection; false when the reply is not a whole 200.
bool getStatus(uint16_t port, const std::string& request) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  // "Connection: close": the reply ends with the connection.
  std::string reply;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  return reply.starts_with("HTTP/1.1 200");
}

void StatusAt100PerSecond(benchmark::State& state) {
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

  constexpr auto kInterval = std::chrono::milliseconds(10);  // 100 per second
  std::vector<double> samples;
  auto next = Clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += kInterval;
    auto start = Clock::now();
    bool ok = getStatus(port, request);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!ok) {
      srv->close();
      return state.SkipWithError("the status route did not answer 200");
    }
  }
  srv->close();
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(StatusAt100PerSecond)->UseRealTime()->Iterations(1500);

}  // namespace

BENCHMARK_MAIN();
