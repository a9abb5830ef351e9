#pragma once

// The provider's disk cache of public tensors, which the relay answers tensor uploads from.
//
// Contract: a tensor is written only when its bytes are exactly the catalog entry's (size and SHA-256),
// and read back only after its digest is checked again; a file with the wrong content is deleted and
// counts as a miss. Writes stay within the byte limit and leave freeSpaceReserve free on the volume,
// evicting the least recently used tensors first. One provider at a time holds a cache directory (an
// exclusive lock on "cache.lock"). A failed write or lookup is never an error to the relay: it only
// counts in the statistics. The relay stores through a StoreQueue, beside its loop: close() first stops
// that queue (the store in progress ends at its next step, queued tensors are dropped and counted as
// skipped), so that it returns quickly however much is still queued.
// Errors: Cache::open fails with invalidCacheLimit(), notRealDirectory(), cacheUnavailable() (the lock
// is held elsewhere) or the file system's error.
// Thread-safety: every member may be called from any thread. Lookups are serialised by one mutex, stores
// by another, so that the relay's lookups never wait for a store's pruning or disk write.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "weightcache/catalog.h"
#include "weightcache/stats.h"
#include "weightcache/store_queue.h"

namespace weightcache {

constexpr int64_t maxCacheLimit = int64_t{1} << 40;         // 1024 GiB
constexpr uint64_t freeSpaceReserve = uint64_t{1} << 31;   // left free on the volume beside a new tensor

// Reads the free bytes of the volume holding a path; tests put a simulated volume in its place.
using FreeSpaceReader = std::function<core::Result<uint64_t>(const std::filesystem::path&)>;

const core::Error& invalidCacheLimit();   // "cache limit must be 0–1024 GiB"
const core::Error& notRealDirectory();    // "cache must be a real directory"
const core::Error& cacheUnavailable();    // "cache is unavailable or in use by another provider"

// A bounded disk cache of public tensors, verified against the catalog when written and when read. Every
// file operation goes through a handle confined to the cache directory, under one mutex.
class Cache {
 public:
  // Opens the cache directory with a limit in bytes (0 to 1024 GiB): none and no error for a limit of 0.
  static core::Result<std::unique_ptr<Cache>> open(const std::filesystem::path& path, int64_t limit,
                                                   const std::vector<Model>& models,
                                                   FreeSpaceReader freeSpace = platform::freeBytes);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Releases the directory's lock; the cache must not be used afterwards.
  core::Result<void> close();
  Stats snapshot() const;

  // Used by the relay. The map and the limit never change after opening and are read without the mutex.
  const TensorIndex& entries() const { return entries_; }
  int64_t limitBytes() const { return limit_; }
  // The tensor's verified bytes, or nothing (a miss; a file with the wrong content is deleted). Waits for
  // a store of the same tensor that is still queued or in progress.
  std::optional<std::string> lookup(const Entry& entry);
  // Counts a tensor of `bytes` delivered from the cache.
  void hit(uint64_t bytes);
  // Writes the tensor when `data` is exactly the entry's; failures only count in the statistics.
  void store(const Entry& entry, std::string_view data);
  // Room to copy the entry's bytes into for storeLater(); waits while maxHeldStores tensors are held, and
  // returns nothing once the cache is closing (counted as skipped) or when the context ends.
  std::optional<StoreQueue::Held> reserveStore(const core::Context& ctx, const Entry& entry);
  // Hands the filled buffer to the store thread, which verifies and writes it as store() does.
  void storeLater(StoreQueue::Held held);
  // Waits until every tensor handed to storeLater() so far is stored or dropped.
  void settleStores();

 private:
  Cache(std::filesystem::path path, int64_t limit, TensorIndex entries, FreeSpaceReader freeSpace);
  // Evicts the least recently used files until `need` more bytes fit the limit and the free-space
  // reserve; true when they fit. Takes `mu_` for the statistics only.
  bool prune(int64_t need) REQUIRES(storeMu_);
  // store(), ending early without writing anything when `stop` becomes true; false when it did.
  bool storeUnless(const Entry& entry, std::string_view data, const std::atomic<bool>& stop);

  // Guards stats_, lock_ and the closing of root_. The directory handle itself is shared: lookups use it
  // under mu_, the one store at a time under storeMu_ only, so that a lookup never waits for a store's
  // pruning or disk write (the files a store touches before its rename have names no lookup asks for).
  mutable core::Mutex mu_;
  platform::ConfinedDir root_;
  platform::UniqueFd lock_;
  const std::filesystem::path path_;
  const TensorIndex entries_;
  const int64_t limit_;
  const FreeSpaceReader freeSpace_;
  Stats stats_ GUARDED_BY(mu_);
  // Held by one store from its pruning to its rename, so two stores never count the same free room.
  core::Mutex storeMu_;
  // Last: destroyed first, while everything its store thread uses still exists.
  StoreQueue stores_;
};

// For a cache that may be missing (null): the zero record, and closing with no error.
Stats snapshot(const Cache* cache);
core::Result<void> closeCache(Cache* cache);

}  // namespace weightcache
