/*
 * Holds the state behind the worker routes and guards it with one mutex. Requests enter through
 * status(), worker() and the two admit calls, while the remaining public methods let the
 * surrounding program add providers and jobs and look at them. A job passed to offerJob() waits in
 * jobs_ until a provider serving its model claims it, and from then on is known by its entry in
 * leases_.
 */
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fakes/coordinator/exchange.h"
#include "fakes/coordinator/fake_coordinator.h"

namespace fakes {

// The built-in coordinator: providers and their tokens, jobs and leases, stage assignments, balances and
// statistics, and the checks of every worker request.
class NetworkState {
 public:
  using Report = std::function<void(const std::string&)>;
  // Both callbacks are mostly called with mu_ held, so they must not call back into this object.
  NetworkState(Report violation, Report log) : violation_(std::move(violation)), log_(std::move(log)) {}

  Reply status(const Received& r, const CoordinatorSettings& s);
  // One of the worker routes under "/api/ai/worker/".
  Reply worker(const std::string& route, const Received& r, const CoordinatorSettings& s, const std::string& stageUrl);
  // A refusal for an upgrade that must not be accepted, or nothing.
  std::optional<Reply> admitTunnel(const Received& r);
  std::optional<Reply> admitStage(const Received& r, const std::string& workerId);

  std::string addProvider(const std::string& token, const std::string& payout, const std::string& execution);
  std::optional<std::string> workerId(const std::string& token) const;
  void offerJob(nlohmann::json job);
  void withdrawJob(const std::string& id);
  std::size_t pendingJobs(const std::string& model) const;

 private:
  // An empty workerId marks a record that was just created by indexing the map.
  struct Provider {
    std::string workerId, payout, execution, model;
    // Set by the first valid "shared" report; the delay before a stage is assigned counts from it.
    std::optional<std::chrono::steady_clock::time_point> firstShared;
    bool assignedLogged = false;
    int64_t completed = 0, failed = 0, completionTokens = 0;
    // Rate of the latest finished job that had tokens, not an average; 0 until there is one.
    double lastTokensPerSecond = 0;
  };
  struct Lease {
    std::string token, lease, model;
    // Cleared by finish() or withdrawJob(). The entry itself stays, so late reports find it
    // closed.
    bool open = true;
  };

  // The private methods that touch the maps rely on the public caller to hold mu_.
  Reply bad(int status, const std::string& route, const std::string& why);
  std::optional<Reply> authorize(const Received& r, bool mustBeKnown, std::string& token);
  nlohmann::json stats(const Provider& p, const CoordinatorSettings& s) const;

  Reply registerProvider(const std::string& token, const nlohmann::json& body, const CoordinatorSettings& s);
  Reply capabilities(Provider& p, const nlohmann::json& body, const CoordinatorSettings& s);
  Reply claim(const std::string& token, Provider& p, const CoordinatorSettings& s);
  Reply partial(const std::string& token, const nlohmann::json& body);
  Reply finish(const std::string& token, Provider& p, const nlohmann::json& body);
  Reply shared(Provider& p, const nlohmann::json& body, const CoordinatorSettings& s, const std::string& stageUrl);
  Reply rewards(const Provider& p, const CoordinatorSettings& s);

  Report violation_;
  Report log_;
  // Mutable so that the const lookups can lock it too.
  mutable std::mutex mu_;
  std::map<std::string, Provider> providers_;  // by token
  // Jobs not yet claimed, oldest first.
  std::deque<nlohmann::json> jobs_;
  std::map<std::string, Lease> leases_;  // by job id
};

}  // namespace fakes
