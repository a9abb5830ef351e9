#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"
#include "weightcache/stats.h"

namespace provider {

// One detected GPU: its runtime id ("Vulkan0") and the runtime's description, memory reading included.
struct device {
  std::string ID;
  std::string Name;
};

// The shared-mode stage status.
struct residentStatus {
  int64_t Stage = 0;
  int64_t Start = 0;
  int64_t End = 0;
  std::string State;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
};

// A withdrawal the coordinator offers; passed to the page uninterpreted.
struct rewardAction {
  std::string label;
  std::string to;
  std::string data;
  std::string value;
  std::string availableWei;
};

// The withdrawal balance of the payout address.
struct rewardBalance {
  std::string status;
  std::string scope;
  std::string payout;
  int64_t chainId = 0;
  std::optional<std::string> withdrawableWei;
  int64_t updatedAt = 0;
  std::vector<rewardAction> actions;
};

// The coordinator's statistics record. The four raw members hold JSON text exactly as received.
struct providerStats {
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

// Reads a statistics record from a JSON object; undeclared members are dropped and a member of the
// wrong type is an error. A JSON null leaves a member at its zero value.
core::Result<providerStats> decodeProviderStats(std::string_view json);

// The "stats" member of a coordinator reply, given as its JSON text: none for null.
core::Result<std::optional<providerStats>> decodeStatsMember(std::string_view json);

// The status record served by the status route. Records it points to are replaced whole, never
// changed in place, except `Resident`.
struct state {
  std::shared_ptr<residentStatus> Resident;
  std::shared_ptr<const rewardBalance> RewardBalance;
  std::shared_ptr<const weightcache::Stats> WeightCache;
  std::shared_ptr<const providerStats> Stats;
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
  std::shared_ptr<const std::vector<device>> Devices;
  int64_t Completed = 0;
  int64_t Failed = 0;
  bool Busy = false;
};

// The status record as one JSON object, members in declared order.
void writeState(core::JsonWriter& w, const state& s);
void writeProviderStats(core::JsonWriter& w, const providerStats& s);
void writeRewardBalance(core::JsonWriter& w, const rewardBalance& b);
void writeDevice(core::JsonWriter& w, const device& d);

}  // namespace provider
