/*
 * Accepts loopback connections one at a time on a background thread, reads each request's head,
 * records its first line under the mutex and sends a canned reply. The constructor has the socket
 * listening before the thread starts, so url() is usable as soon as construction returns.
 */
#include "support/counting_proxy.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include "net/tcp.h"
#include "platform/io.h"

namespace testsupport {

CountingProxy::CountingProxy() {
  auto listener = net::listenLoopback(8);
  if (!listener) throw std::runtime_error("counting proxy: " + listener.error().message());
  listener_ = std::move(listener->fd);
  port_ = listener->port;
  thread_ = std::jthread([this] {
    for (;;) {
      platform::UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;  // the listener was shut down
      serve(conn.get());
    }
  });
}

CountingProxy::~CountingProxy() {
  // Wakes the accept loop, which then ends.
  ::shutdown(listener_.get(), SHUT_RDWR);
  // Assigning an empty jthread joins the old one, so no accept can still be using the listener
  // when the members are destroyed.
  thread_ = {};
}

std::string CountingProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> CountingProxy::requestLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void CountingProxy::serve(int fd) {
  // A client that stops talking must not stall the proxy for the next test.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string data;
  char buf[4096];
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string line = data.substr(0, data.find("\r\n"));
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply goes out, so a client that has its answer finds its request in
    // requestLines().
    lines_.push_back(line);
  }
  if (line.starts_with("CONNECT ")) {
    (void)platform::writeAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // Read the request's body before answering, so that closing does not reset the connection under the
  // reply.
  std::size_t bodyLength = 0;
  // Starts after the request line. The last header's line end is headEnd itself, which puts `at`
  // beyond it and ends the loop.
  for (std::size_t at = data.find("\r\n") + 2; at < headEnd;) {
    std::size_t eol = data.find("\r\n", at);
    std::string header = data.substr(at, eol - at);
    if (strncasecmp(header.c_str(), "Content-Length:", 15) == 0) bodyLength = std::stoul(header.substr(15));
    at = eol + 2;
  }
  // The head's reads may already hold part of the body. With headEnd 80 and a Content-Length of
  // 10, data must reach 94 bytes.
  while (data.size() < headEnd + 4 + bodyLength) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string body = kProxyReply;
  (void)platform::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace testsupport
