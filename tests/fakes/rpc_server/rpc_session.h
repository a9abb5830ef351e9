#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "fakes/rpc_server/recorder.h"

namespace fakes::rpc {

struct ServerConfig {
  std::array<uint8_t, 3> version{4, 0, 3};
  std::vector<std::string> devices;  // the devices named by --device
  uint64_t freeBytes = 0;
  uint64_t totalBytes = 0;
  // Remember the hashes of uploaded tensors and answer SET_TENSOR_HASH for them with 1, like a server
  // started with a local cache; otherwise every hash is unknown (0), like a server without one.
  bool cache = false;
};

// Tensor hashes the server knows across connections (only with `cache`).
class KnownHashes {
 public:
  void add(uint64_t hash) {
    std::lock_guard lock(mu_);
    hashes_.insert(hash);
  }
  bool contains(uint64_t hash) const {
    std::lock_guard lock(mu_);
    return hashes_.contains(hash);
  }

 private:
  mutable std::mutex mu_;
  std::set<uint64_t> hashes_;
};

// One client connection. Like the real server it insists on HELLO first, checks every payload size and
// every buffer reference, and ends the connection at the first violation (which it reports on standard
// error and in the record).
class RpcSession {
 public:
  RpcSession(platform::NativeHandle fd, const ServerConfig& config, Recorder& recorder, KnownHashes& known)
      : fd_(fd), config_(config), recorder_(recorder), known_(known) {}

  // Serves until the client disconnects or breaks the protocol; returns why the connection ended
  // ("closed by client" when it ended normally).
  std::string serve();

 private:
  struct Buffer {
    uint64_t base = 0;
    uint64_t size = 0;
    std::map<uint64_t, std::string> writes;  // absolute address -> bytes, for GET_TENSOR
  };

  bool readExact(void* out, std::size_t n);
  bool readSize(uint64_t& size);
  bool writeAll(std::string_view bytes);
  bool reply(std::string_view payload);
  // Reads the payload of a command whose size must be exactly `expected`.
  bool fixedPayload(uint64_t size, std::size_t expected, std::string& payload);
  // The tensor's buffer, when it names a live buffer and its region [data+offset, +length) lies inside.
  Buffer* region(const struct Tensor& t, uint64_t offset, uint64_t length);
  bool liveOrZero(uint64_t buffer) const;
  bool validDevice(uint32_t device) const { return device < config_.devices.size(); }
  std::string violation(std::string message);

  std::string handle(uint8_t command, uint64_t size);  // empty when the connection goes on
  std::string setTensor(uint64_t size);
  std::string graphCompute(uint64_t size);

  platform::NativeHandle fd_;
  const ServerConfig& config_;
  Recorder& recorder_;
  KnownHashes& known_;
  std::map<uint64_t, Buffer> buffers_;
  uint64_t nextBuffer_ = 1;
  uint64_t allocated_ = 0;
  uint64_t storedBytes_ = 0;
  bool graphComputed_ = false;
};

}  // namespace fakes::rpc
