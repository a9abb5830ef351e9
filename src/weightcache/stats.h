#pragma once

// The weight cache's counters as reported to the coordinator. Plain data; copy it to share it.

#include <cstdint>

namespace weightcache {

// The weight cache's figures for one collective session; the zero record stands for a missing cache.
struct Stats {
  bool Enabled = false;
  int64_t LimitBytes = 0;
  int64_t StoredBytes = 0;
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  uint64_t AvoidedBytes = 0;
  uint64_t WrittenBytes = 0;
  uint64_t WriteFailures = 0;
  // Tensors the relay meant to store that were never stored because the cache was closing (refused,
  // dropped from the store queue or stopped half-way) or no memory or thread was left for the store.
  uint64_t SkippedStores = 0;
};

}  // namespace weightcache
