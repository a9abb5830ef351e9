#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fd.h"

namespace testsupport {

// An https front for a plain loopback server: it accepts TLS on a loopback port of its own, with a
// certificate for 127.0.0.1 from a throwaway authority made at start, and relays every connection to the
// backend port. A client that trusts caPem() then verifies the certificate as it would a real one.
class TlsRelay {
 public:
  explicit TlsRelay(uint16_t backendPort);
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  // The authority's certificate, PEM.
  const std::string& caPem() const { return caPem_; }

 private:
  struct Impl;
  // How long a wait lasts before the relay looks whether it is closing.
  static constexpr std::chrono::milliseconds kSlice{50};
  bool closing();
  void acceptLoop();
  void relay(platform::UniqueFd client, uint64_t id);

  std::unique_ptr<Impl> impl_;
  std::string caPem_;
  uint16_t backendPort_;
  uint16_t port_ = 0;
  platform::UniqueFd listener_;
  std::mutex mu_;
  bool closing_ = false;
  std::map<uint64_t, platform::NativeHandle> openFds_;  // to shut down when closing; owned by the relays
  std::map<uint64_t, std::jthread> connections_;
  std::jthread acceptor_;
};

}  // namespace testsupport
