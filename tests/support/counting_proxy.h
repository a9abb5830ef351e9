#pragma once

// A forward proxy for tests that shows which requests went through a proxy. It listens on a loopback
// port of its own, records the request line of every request it is asked and answers each itself,
// without reaching anywhere: a plain-HTTP request (absolute form, "GET http://host/path") gets a 200
// with the JSON body kProxyReply, a CONNECT gets 502 (no tunnel is opened). One connection at a time,
// each closed after its reply. Serves on a thread of its own until destroyed; requestLines() may be
// called from any thread.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace testsupport {

inline constexpr const char* kProxyReply = R"({"via":"proxy"})";

class CountingProxy {
 public:
  CountingProxy();
  ~CountingProxy();
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  // "http://127.0.0.1:<port>", the value for a proxy variable.
  std::string url() const;
  // The request lines received so far ("CONNECT host:443 HTTP/1.1", "GET http://host/x HTTP/1.1").
  std::vector<std::string> requestLines() const;

 private:
  void serve(int fd);

  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

}  // namespace testsupport
