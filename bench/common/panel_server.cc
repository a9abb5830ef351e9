/*
 * Runs a control panel inside the benchmark process and times nothing itself: the constructor
 * binds a server, builds the app around its address and prepares one request text, then a
 * background thread serves until destruction. Clients dial the port, send that text and judge the
 * reply by its status line.
 */
#include "common/panel_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <stdexcept>

#include "provider/app/control_api.h"

namespace benchsupport {

PanelServer::PanelServer() {
  auto server = net::HttpServer::listen("127.0.0.1", 0);
  if (!server) throw std::runtime_error(server.error().message());
  server_ = std::move(*server);
  const std::string host = server_->address();
  const std::string session(64, 'a');
  app_ = std::make_unique<provider::App>(home_.path(), session, host);
  app_->withState([](provider::State& s) { s.Phase = "Stopped"; });
  port_ = static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
  request_ = "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + session +
             "\r\nConnection: close\r\n\r\n";
  // Started last, since the thread uses server_ and app_ at once.
  serving_ = std::jthread([this] { (void)provider::servePanel(*server_, *app_, provider::controlPanelLimits()); });
}

PanelServer::~PanelServer() {
  // Closing comes first: the assignment below joins the thread, which gets no stop token.
  server_->close();
  serving_ = {};
}

platform::UniqueFd dialLoopback(uint16_t port) {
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

bool getStatus(uint16_t port, const std::string& request, std::chrono::seconds bound) {
  platform::UniqueFd fd = dialLoopback(port);
  if (!fd.valid()) return false;
  timeval limit{.tv_sec = static_cast<time_t>(bound.count()), .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string reply;
  char buf[8192];
  // Reads until the server closes, hence the request's "Connection: close".
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  return reply.starts_with("HTTP/1.1 200");
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  // Rounds down to an index: 10 samples at 0.9 give 8.1, so the ninth smallest.
  auto k = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return samples[k];
}

}  // namespace benchsupport
