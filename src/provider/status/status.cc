/*
 * Serialises the status record and its nested records as JSON, writing members one after another
 * straight into the caller's JsonWriter. writeState drives the whole document and hands each
 * nested record to its own writer, which opens and closes its own object; the caller only has to
 * write the key first. Nothing here takes a lock or keeps state, so the record must not change
 * while it is being written. Member names and the choice between an omitted member and a null are
 * part of what the reader of the JSON sees.
 */
#include "provider/status/status.h"


namespace provider {

// The raw members go into the output through raw(), as JSON text rather than as quoted strings, so
// each must hold one complete JSON value or the whole document becomes unreadable. An absent
// contribution leaves its key out, while the other three raw members keep their key and show null.
void writeProviderStats(core::JsonWriter& w, const ProviderStats& s) {
  auto rawOrNull = [&](std::string_view name, const std::optional<std::string>& v) {
    w.key(name);
    if (v) w.raw(*v);
    else w.null();
  };
  w.beginObject();
  if (s.contribution) w.key("contribution").raw(*s.contribution);
  rawOrNull("rewardActions", s.rewardActions);
  rawOrNull("collectiveCapacity", s.collectiveCapacity);
  rawOrNull("collective", s.collective);
  w.key("workerId").string(s.workerId);
  w.key("model").string(s.model);
  w.key("payout").string(s.payout);
  w.key("network").string(s.network);
  w.key("chainId").number(s.chainId);
  w.key("contract").string(s.contract);
  w.key("paidEnabled").boolean(s.paidEnabled);
  w.key("priceWei").string(s.priceWei);
  w.key("creditedWei").string(s.creditedWei);
  w.key("pendingWei").string(s.pendingWei);
  w.key("completed").number(s.completed);
  w.key("failed").number(s.failed);
  w.key("sponsored").number(s.sponsored);
  w.key("completionTokens").number(s.completionTokens);
  // Null says that there is no average, which a reader can tell apart from a measured 0.
  w.key("averageTokensPerSecond");
  if (s.averageTokensPerSecond) w.number(*s.averageTokensPerSecond);
  else w.null();
  w.key("accountingSince").number(s.accountingSince);
  w.key("updatedAt").number(s.updatedAt);
  w.endObject();
}

void writeRewardBalance(core::JsonWriter& w, const RewardBalance& b) {
  w.beginObject();
  w.key("status").string(b.status);
  w.key("scope").string(b.scope);
  w.key("payout").string(b.payout);
  w.key("chainId").number(b.chainId);
  // Wei amounts stay decimal strings because a JavaScript number is exact only up to 2^53: 0.01
  // ether is already 10^16 wei, above that limit.
  w.key("withdrawableWei");
  if (b.withdrawableWei) w.string(*b.withdrawableWei);
  else w.null();
  w.key("updatedAt").number(b.updatedAt);
  // Without actions this still writes an empty array, so a reader can loop over it without a null
  // check.
  w.key("actions").beginArray();
  for (const auto& a : b.actions) {
    w.beginObject();
    w.key("label").string(a.label);
    w.key("to").string(a.to);
    w.key("data").string(a.data);
    w.key("value").string(a.value);
    w.key("availableWei").string(a.availableWei);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

// Returns a copy, so the result stays valid after the record's device list is replaced.
std::optional<Device> listedDevice(const State& s, std::string_view id) {
  if (!s.Devices) return std::nullopt;
  for (const auto& d : *s.Devices) {
    if (d.ID == id) return d;
  }
  return std::nullopt;
}

void writeDevice(core::JsonWriter& w, const Device& d) {
  w.beginObject();
  w.key("id").string(d.ID);
  w.key("name").string(d.Name);
  w.endObject();
}

namespace {

void writeResident(core::JsonWriter& w, const StageStatus& r) {
  w.beginObject();
  w.key("stage").number(r.Stage);
  w.key("start").number(r.Start);
  w.key("end").number(r.End);
  w.key("state").string(r.State);
  w.key("downloadedBytes").number(r.DownloadedBytes);
  w.key("totalBytes").number(r.TotalBytes);
  w.endObject();
}

void writeCacheStats(core::JsonWriter& w, const WeightCacheStatus& s) {
  w.beginObject();
  w.key("enabled").boolean(s.Enabled);
  w.key("limitBytes").number(s.LimitBytes);
  w.key("storedBytes").number(s.StoredBytes);
  // The counters cannot reach 2^63 in one session.
  w.key("hits").number(static_cast<int64_t>(s.Hits));
  w.key("misses").number(static_cast<int64_t>(s.Misses));
  w.key("avoidedBytes").number(static_cast<int64_t>(s.AvoidedBytes));
  w.key("writtenBytes").number(static_cast<int64_t>(s.WrittenBytes));
  w.key("writeFailures").number(static_cast<int64_t>(s.WriteFailures));
  w.key("skippedStores").number(static_cast<int64_t>(s.SkippedStores));
  w.endObject();
}

}  // namespace

// Stats and Devices keep their key and become null when absent; the other optional parts lose
// their key altogether.
void writeState(core::JsonWriter& w, const State& s) {
  w.beginObject();
  if (s.Resident) {
    w.key("resident");
    writeResident(w, *s.Resident);
  }
  if (s.RewardBalance) {
    w.key("rewardBalance");
    writeRewardBalance(w, *s.RewardBalance);
  }
  if (s.WeightCache) {
    w.key("weightCache");
    writeCacheStats(w, *s.WeightCache);
  }
  w.key("stats");
  if (s.Stats) writeProviderStats(w, *s.Stats);
  else w.null();
  w.key("lastTokensPerSecond").number(s.LastTokensPerSecond);
  w.key("lastInferenceMs").number(s.LastInferenceMs);
  w.key("gpuStatus").string(s.GPUStatus);
  w.key("model").string(s.Model);
  w.key("execution").string(s.Execution);
  w.key("providerId").string(s.ProviderID);
  w.key("payout").string(s.Payout);
  w.key("phase").string(s.Phase);
  w.key("detail").string(s.Detail);
  w.key("installed").boolean(s.Installed);
  if (!s.UserRuntime.empty()) w.key("userRuntime").string(s.UserRuntime);
  if (s.Retry) {
    w.key("retry").beginObject();
    w.key("attempt").number(s.Retry->attempt);
    w.key("at").number(s.Retry->at);
    w.key("reason").string(s.Retry->reason);
    w.endObject();
  }
  w.key("devices");
  // A null means that no listing exists, while an empty array means a listing that holds no
  // device.
  if (s.Devices) {
    w.beginArray();
    for (const auto& d : *s.Devices) writeDevice(w, d);
    w.endArray();
  } else {
    w.null();
  }
  w.key("completed").number(s.Completed);
  w.key("failed").number(s.Failed);
  w.key("busy").boolean(s.Busy);
  w.endObject();
}

}  // namespace provider
