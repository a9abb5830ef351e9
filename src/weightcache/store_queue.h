#pragma once

// Storing relayed tensors beside the relay instead of inside its loop: the relay copies a tensor it
// forwards into a held buffer and reads the next command at once, while one thread of the queue verifies
// and writes the held tensors in the order they were handed over.
//
// Contract: at most `maxHeld` tensors are held at once, counted from reserve() until the tensor is stored,
// dropped or its reservation given up; reserve() waits for room rather than holding more. close() refuses
// further reservations, drops the tensors still queued, asks the store in progress to stop and waits for
// it. A tensor that the relay meant to store but that is never stored because of close() (refused, dropped
// or stopped) counts as skipped; a reservation given up because its transfer broke counts nothing, as the
// store would have refused the incomplete data anyway.
// Errors: none; reserve() returns nothing when the queue is closed or the context ends.
// Thread-safety: every member may be called from any thread; a Held belongs to one thread at a time.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "platform/large_buffer.h"
#include "weightcache/catalog.h"

namespace weightcache {

// Two tensors of up to 256 MiB: one being stored while the next is copied.
constexpr std::size_t maxHeldStores = 2;

class StoreQueue {
 public:
  // Verifies and writes one tensor; returns false when it stopped early because `stop` became true
  // (having written nothing), true when it finished, whatever it found.
  using StoreFn = std::function<bool(const Entry&, std::string_view, const std::atomic<bool>& stop)>;

  // The buffer of one reserved tensor, of exactly the entry's size. Destroying it unsubmitted gives the
  // reservation up.
  class Held {
   public:
    Held(Held&& o) noexcept;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();
    std::span<char> bytes() { return buffer_.bytes(); }

   private:
    friend class StoreQueue;
    Held(StoreQueue* queue, Entry entry);
    StoreQueue* queue_;
    Entry entry_;
    platform::LargeBuffer buffer_;
  };

  explicit StoreQueue(StoreFn store, std::size_t maxHeld = maxHeldStores);
  ~StoreQueue();
  StoreQueue(const StoreQueue&) = delete;
  StoreQueue& operator=(const StoreQueue&) = delete;

  // Room for the entry's bytes, once fewer than `maxHeld` tensors are held; nothing when the queue is
  // closed (counted as skipped) or the context ends first.
  std::optional<Held> reserve(const core::Context& ctx, const Entry& entry);
  // Queues the filled buffer for storing and returns at once.
  void submit(Held held);
  // Waits until every tensor submitted so far is stored or dropped.
  void settle();
  // Waits until no submitted tensor with the entry's digest is still waiting or being stored, so that a
  // lookup right after a store finds what it stored.
  void awaitEntry(const Entry& entry);
  // See the contract above. Effective once; later calls return at once.
  void close();
  uint64_t skipped() const;

 private:
  struct Job {
    Entry entry;
    platform::LargeBuffer buffer;
  };

  void run();
  void giveUp();

  const StoreFn store_;
  const std::size_t maxHeld_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::size_t held_ = 0;
  bool running_ = false;  // a thread is working through jobs_
  std::string storing_;   // the digest of the entry being stored, empty when none
  bool closed_ = false;
  uint64_t skipped_ = 0;
};

}  // namespace weightcache
