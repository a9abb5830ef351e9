#pragma once

// A TCP proxy on the loopback interface that plays a network path between a component and its peer, so
// that a test can break the path the ways real ones break: pass (bytes flow both ways), blackhole (both
// ways fall silent while every connection stays open, as when a NAT forgets a flow or a laptop sleeps:
// nothing is read, nothing delivered, nobody is told), and cut (every open connection is reset at once).
//
// Contract: it listens on 127.0.0.1 at a port of its own and connects each accepted connection to
// 127.0.0.1:<target>. The mode applies to open and later connections alike; a blackhole holds the bytes
// sent meanwhile in the system's buffers, and pass() lets them through again. Errors: a listener the
// system refuses throws from the constructor (a test cannot go on without it).
// Thread-safety: every method may be called from any thread; the proxy serves on threads of its own until
// destroyed.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/fd.h"

namespace testsupport {

class FaultProxy {
 public:
  explicit FaultProxy(uint16_t targetPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t port() const { return port_; }

  void pass();
  void blackhole();
  // Resets every connection open now (RST both ways); later connections follow the mode.
  void cut();
  // How many connections the proxy has accepted so far.
  int accepted() const;

 private:
  struct Pair;
  enum class Mode { pass, blackhole };

  void acceptLoop(std::stop_token stop);
  void pump(Pair& pair, bool outbound);
  bool waitForPass(const Pair& pair);

  uint16_t targetPort_;
  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  Mode mode_ = Mode::pass;
  int accepted_ = 0;
  std::list<std::unique_ptr<Pair>> pairs_;
  std::jthread acceptor_;
};

}  // namespace testsupport
