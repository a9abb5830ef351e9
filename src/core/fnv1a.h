#pragma once

// The 64-bit FNV-1a hash, which the llama.cpp RPC protocol uses to name tensor data (a weight catalog
// entry's `fnv64`). Streaming, so data of any size is hashed piece by piece. Not thread-safe per object.

#include <cstdint>
#include <string_view>

namespace core {

class Fnv1a64 {
 public:
  void update(std::string_view data) {
    uint64_t h = h_;
    for (char c : data) {
      h ^= static_cast<uint8_t>(c);
      h *= 0x100000001b3ULL;
    }
    h_ = h;
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

inline uint64_t fnv1a64(std::string_view data) {
  Fnv1a64 h;
  h.update(data);
  return h.value();
}

}  // namespace core
