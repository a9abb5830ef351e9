#pragma once

// SHA-256 of a long stream computed off the producing thread (downloads, stage files), so that hashing
// never slows receiving or writing. Errors: none. Thread-safety: one producer thread per object; the
// object's own hashing thread is internal.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/sha256.h"

namespace core {

// A streaming SHA-256 that hashes on a thread of its own, so that the thread producing the data
// (receiving it, writing it to disk) never waits for the hash. update() copies the data into one of a
// few fixed blocks and returns; it waits only when every block is still queued, so memory stays at
// kBlocks × kBlockSize whatever the stream's length.
class BackgroundSha256 {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;
  static constexpr std::size_t kBlocks = 4;

  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(std::string_view data);
  // The digest of everything added so far, as 64 lowercase hexadecimal digits, once the hashing thread
  // has caught up. Ends the hash: call reset() before adding data again.
  std::string hexDigest();
  // Starts over as if nothing had been added.
  void reset();

 private:
  struct Block {
    std::unique_ptr<char[]> bytes{new char[kBlockSize]};
    std::size_t size = 0;
  };

  void run();
  // Queues the block being filled for the hashing thread.
  void submit(std::unique_lock<std::mutex>& lock);
  // Waits until the hashing thread has hashed every queued block.
  void waitIdle(std::unique_lock<std::mutex>& lock);

  // Used by the hashing thread while blocks are queued, and by the caller only when none are.
  Sha256 hash_;
  std::vector<Block> blocks_{kBlocks};
  std::mutex mu_;  // guards head_, queued_, stopping_ and the sizes of the queued blocks
  std::condition_variable cv_;
  // The queue is blocks head_, head_ + 1, ... (modulo kBlocks), queued_ of them, the first one being
  // hashed; the caller fills the one after the last. Only the caller adds, only the worker removes, so
  // the block being filled stays the same while the worker advances.
  std::size_t head_ = 0, queued_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace core
