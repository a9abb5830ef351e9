#pragma once

// The status record the panel polls: the phase and its detail, the devices, the contribution's figures
// and the coordinator's statistics, and its JSON form (members in declared order, the page's names).
// Plain data: the App guards the one live record with its lock; records it points to are replaced whole.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"

namespace provider {

// One detected GPU: its runtime id ("Vulkan0") and the runtime's description, memory reading included.
struct Device {
  std::string ID;
  std::string Name;
};

// The shared-mode stage status.
struct StageStatus {
  int64_t Stage = 0;
  int64_t Start = 0;
  int64_t End = 0;
  std::string State;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
};

// The collective session's weight cache as the panel shows it; the session copies the cache's own counters
// in, so the status record knows no cache. All zero (Enabled false) when the session runs without one.
struct WeightCacheStatus {
  bool Enabled = false;
  int64_t LimitBytes = 0;
  int64_t StoredBytes = 0;
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  uint64_t AvoidedBytes = 0;
  uint64_t WrittenBytes = 0;
  uint64_t WriteFailures = 0;
  uint64_t SkippedStores = 0;  // tensors meant for the cache that it never stored
};

// A withdrawal the coordinator offers; passed to the page uninterpreted.
struct RewardAction {
  std::string label;
  std::string to;
  std::string data;
  std::string value;
  std::string availableWei;
};

// The withdrawal balance of the payout address.
struct RewardBalance {
  std::string status;
  std::string scope;
  std::string payout;
  int64_t chainId = 0;
  std::optional<std::string> withdrawableWei;
  int64_t updatedAt = 0;
  std::vector<RewardAction> actions;
};

// The coordinator's statistics record. The four raw members hold JSON text exactly as received.
struct ProviderStats {
  std::optional<std::string> contribution;
  std::optional<std::string> rewardActions;
  std::optional<std::string> collectiveCapacity;
  std::optional<std::string> collective;
  std::string workerId;
  std::string model;
  std::string payout;
  std::string network;
  int64_t chainId = 0;
  std::string contract;
  bool paidEnabled = false;
  std::string priceWei;
  std::string creditedWei;
  std::string pendingWei;
  int64_t completed = 0;
  int64_t failed = 0;
  int64_t sponsored = 0;
  int64_t completionTokens = 0;
  std::optional<double> averageTokensPerSecond;
  int64_t accountingSince = 0;
  int64_t updatedAt = 0;
};

// An automatic restart of the contribution that is waiting for its turn, after a passing failure.
// JSON member "retry", present only while one is pending:
//   {"attempt": N, "at": <Unix milliseconds of the restart>, "reason": "<the failure's text>"}
// `attempt` counts the restarts since the contribution last reached its serving phase (1 for the first).
struct RetryStatus {
  int64_t attempt = 0;
  int64_t at = 0;
  std::string reason;
};

// The status record served by the status route. Records it points to are replaced whole, never
// changed in place, except `Resident`.
struct State {
  std::shared_ptr<StageStatus> Resident;
  std::shared_ptr<const ::provider::RewardBalance> RewardBalance;
  std::shared_ptr<const WeightCacheStatus> WeightCache;
  std::shared_ptr<const ProviderStats> Stats;
  double LastTokensPerSecond = 0;
  double LastInferenceMs = 0;
  std::string GPUStatus;
  std::string Model;
  std::string Execution;
  std::string ProviderID;
  std::string Payout;
  std::string Phase;
  std::string Detail;
  bool Installed = false;
  // The user's own llama.cpp folder when one is in use instead of the pinned runtime; omitted when empty.
  std::string UserRuntime;
  // The pending automatic restart; omitted when none is pending.
  std::optional<RetryStatus> Retry;
  std::shared_ptr<const std::vector<Device>> Devices;
  int64_t Completed = 0;
  int64_t Failed = 0;
  bool Busy = false;
};

// The device with runtime id `id` in the record's listing (the first, when a listing repeats an id);
// none without a listing or a match.
std::optional<Device> listedDevice(const State& s, std::string_view id);

// The status record as one JSON object, members in declared order.
void writeState(core::JsonWriter& w, const State& s);
void writeProviderStats(core::JsonWriter& w, const ProviderStats& s);
void writeRewardBalance(core::JsonWriter& w, const RewardBalance& b);
void writeDevice(core::JsonWriter& w, const Device& d);

}  // namespace provider
