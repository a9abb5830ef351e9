#pragma once

// A TCP proxy on the loopback interface that plays a network path between a component and its peer, so
// that a test can break the path the ways real ones break: pass (bytes flow both ways), blackhole (both
// ways fall silent while every connection stays open, as when a NAT forgets a flow or a laptop sleeps:
// nothing is read, nothing delivered, nobody is told), cut (every open connection is reset at once),
// refuse (new connections are reset as soon as they arrive, as when the peer's host is up but its
// service is down, while open ones go on as the mode says) and delay (every byte reaches the other side
// a fixed time after it arrived, each way, as on a slow or distant link).
//
// Contract: it listens on 127.0.0.1, at a port of its own or at the one given, and connects each accepted
// connection to 127.0.0.1:<target>. The mode and the delay apply to open and later connections alike; a
// blackhole holds the bytes sent meanwhile in the system's buffers, and pass() lets them through again.
// An end of stream reaches the other side after the bytes before it. Errors: a listener the system
// refuses (the given port taken) throws from the constructor (a test cannot go on without it).
// Thread-safety: every method may be called from any thread; the proxy serves on threads of its own until
// destroyed.

#include <atomic>
#include <chrono>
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
  // `listenPort` 0: a port the system chooses.
  explicit FaultProxy(uint16_t targetPort, uint16_t listenPort = 0);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t port() const { return port_; }

  void pass();
  void blackhole();
  // Resets every connection open now (RST both ways); later connections follow the mode.
  void cut();
  // While on, every new connection is reset at once and never reaches the target.
  void refuse(bool on = true);
  // The latency each way from now on (0: none).
  void delay(std::chrono::milliseconds each);
  // How many connections the proxy has accepted so far (refused ones included).
  int accepted() const;

 private:
  struct Pair;
  enum class Mode { pass, blackhole };

  void acceptLoop(std::stop_token stop);
  void pump(Pair& pair, bool outbound);
  bool waitForPass(const Pair& pair);
  std::chrono::milliseconds currentDelay() const;
  void reapEnded();

  uint16_t targetPort_;
  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  Mode mode_ = Mode::pass;
  bool refusing_ = false;
  std::chrono::milliseconds delay_{0};
  int accepted_ = 0;
  std::list<std::unique_ptr<Pair>> pairs_;
  std::jthread acceptor_;
};

}  // namespace testsupport
