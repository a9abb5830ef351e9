/*
 * Answers the provider's worker requests from memory, checking each body strictly and reporting
 * protocol violations. worker() takes the lock, checks route, method, content type, token and body
 * in that order, then hands over to one private method per route. A provider record is found by
 * its bearer token; a job moves from the queue to a lease when claimed, and finishing it closes
 * the lease and updates the counters that stats() reports. Malformed requests go through bad(),
 * which records a violation, while refusals a correct provider can meet, such as a lost lease, are
 * plain error replies.
 */
#include "fakes/coordinator/network_state.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/hex.h"
#include "core/random.h"
#include "core/sha256.h"

namespace fakes {

namespace {

using Json = nlohmann::json;

// Wall clock time for the timestamps sent in replies. The waiting time in shared() uses the steady
// clock instead, so a clock change does not disturb it.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `length` counts the digits after the prefix, and uppercase digits are refused: with length 64
// and no prefix the string must be exactly 64 characters of 0-9 and a-f.
bool hexOf(const Json& v, std::size_t length, std::string_view prefix = "") {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != prefix.size() + length || s.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < s.size(); ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "0x" and 40 hexadecimal digits make the 42 characters. Unlike hexOf(), either letter case
// passes, since addresses are often written in mixed case; an address of zeros alone is refused.
bool payoutAddress(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 42 || s.compare(0, 2, "0x") != 0) return false;
  bool zero = true;
  for (std::size_t i = 2; i < s.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    zero = zero && s[i] == '0';
  }
  return !zero;
}

// One to three digits after the six letters, so "Vulkan0" to "Vulkan999" pass and a bare "Vulkan"
// does not.
bool deviceId(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() < 7 || s.size() > 9 || s.compare(0, 6, "Vulkan") != 0) return false;
  for (std::size_t i = 6; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Both bounds are inclusive. A number written with a fraction, such as 4096.0, is not an integer
// to the JSON library and fails.
bool count(const Json& v, int64_t min, int64_t max = INT64_MAX) {
  return v.is_number_integer() && v.get<int64_t>() >= min && v.get<int64_t>() <= max;
}

// Members outside `allowed`, or a missing member of `required`, as a sentence; empty when the shape fits.
std::string shape(const Json& body, const std::set<std::string>& allowed, const std::set<std::string>& required) {
  // Unexpected members are reported before missing ones, and just the first problem found is
  // named.
  for (const auto& [key, value] : body.items()) {
    if (!allowed.contains(key)) return "unexpected member \"" + key + "\"";
  }
  for (const auto& key : required) {
    if (!body.contains(key)) return "missing member \"" + key + "\"";
  }
  return "";
}

// Gives two digits per byte, so 32 bytes become 64 characters.
std::string randomHex(std::size_t bytes) {
  auto random = core::randomBytes(bytes);
  return random ? core::hex(*random) : std::string(bytes * 2, '0');
}

}  // namespace

// For requests that break the protocol: the violation is reported first, then the refusal is
// returned with the same reason. Use Reply::error directly for refusals that a well-behaved
// provider can run into.
Reply NetworkState::bad(int status, const std::string& route, const std::string& why) {
  violation_(route + ": " + why);
  return Reply::error(status, why);
}

// Takes no lock, as it reads the settings passed in and none of the shared maps.
Reply NetworkState::status(const Received& r, const CoordinatorSettings& s) {
  if (r.method != "GET") return bad(405, r.path, "the status route is read with GET, not " + r.method);
  return Reply::json(200, {{"network", s.network}, {"chainId", s.chainId}});
}

// Returns the refusal, or nullopt to go on, and sets `token` once its form is right. It reads
// providers_, so the caller must already hold mu_. A missing or unknown token is a plain 401; a
// malformed one is also a violation.
std::optional<Reply> NetworkState::authorize(const Received& r, bool mustBeKnown, std::string& token) {
  auto bearer = r.bearer();
  if (!bearer) return Reply::error(401, "missing provider token");
  if (!hexOf(*bearer, 64)) return bad(401, r.path, "the bearer token is not 64 lowercase hexadecimal digits");
  token = *bearer;
  if (mustBeKnown && !providers_.contains(token)) return Reply::error(401, "unknown provider token; register first");
  return std::nullopt;
}

std::optional<Reply> NetworkState::admitTunnel(const Received& r) {
  std::lock_guard lock(mu_);
  std::string token;
  if (auto refused = authorize(r, true, token)) return refused;
  // authorize() has found the token in the map, so the index here does not create a provider.
  log_("tunnel opened by " + providers_[token].workerId);
  return std::nullopt;
}

std::optional<Reply> NetworkState::admitStage(const Received& r, const std::string& workerId) {
  std::lock_guard lock(mu_);
  std::string token;
  if (auto refused = authorize(r, true, token)) return refused;
  // A known token is not enough: it must belong to the worker named in the link, or the answer is
  // 403.
  if (providers_[token].workerId != workerId) return Reply::error(403, "this token does not belong to worker " + workerId);
  log_("stage link opened by " + workerId);
  return std::nullopt;
}

// Holds mu_ for the whole request, so the route methods see and change the state as one step. They
// must not lock again, because std::mutex is not recursive; this is why they don't call public
// methods such as workerId().
Reply NetworkState::worker(const std::string& route, const Received& r, const CoordinatorSettings& s, const std::string& stageUrl) {
  std::lock_guard lock(mu_);
  static const std::set<std::string> routes = {"register", "rewards", "capabilities", "claim", "partial", "finish", "heartbeat", "shared"};
  if (!routes.contains(route)) return bad(404, r.path, "no such worker route");
  if (r.method != "POST") return bad(405, r.path, "worker routes take POST, not " + r.method);
  auto type = r.header("Content-Type");
  // Compares the first 16 characters only, so "application/json; charset=utf-8" passes as well.
  if (!type || type->compare(0, 16, "application/json") != 0) return bad(415, r.path, "Content-Type is not application/json");
  std::string token;
  // Registration is the one route open to a token not seen before.
  if (auto refused = authorize(r, route != "register", token)) return *refused;
  Json body = r.json();
  if (!body.is_object()) return bad(400, r.path, "the body is not a JSON object");

  if (route == "register") return registerProvider(token, body, s);
  // The token is known by now, so this finds an existing record. References into a std::map stay
  // valid when other entries are added.
  Provider& p = providers_[token];
  if (route == "capabilities") return capabilities(p, body, s);
  if (route == "partial") return partial(token, body);
  if (route == "finish") return finish(token, p, body);
  if (route == "shared") return shared(p, body, s, stageUrl);
  // What is left is claim, rewards and heartbeat, which all send "{}".
  if (!body.empty()) return bad(400, r.path, "the body must be an empty object");
  if (route == "claim") return claim(token, p, s);
  if (route == "rewards") return rewards(p, s);
  return Reply::json(200, {{"stats", stats(p, s)}});  // heartbeat
}

// Enters a provider without a register request and without its checks. The worker id is derived
// from the token as in registerProvider(), so a later registration with the same token keeps it.
// The model is not touched: a new record has none until register or capabilities names one.
std::string NetworkState::addProvider(const std::string& token, const std::string& payout, const std::string& execution) {
  std::lock_guard lock(mu_);
  Provider& p = providers_[token];
  if (p.workerId.empty()) p.workerId = "community-" + core::sha256Hex(token).substr(0, 12);
  p.payout = payout;
  p.execution = execution;
  return p.workerId;
}

std::optional<std::string> NetworkState::workerId(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = providers_.find(token);
  if (it == providers_.end()) return std::nullopt;
  return it->second.workerId;
}

void NetworkState::offerJob(nlohmann::json job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
}

// Closes the lease of a job already handed out, so the next partial or finish for it gets 409. A
// job still waiting in the queue has no lease yet and is left there.
void NetworkState::withdrawJob(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = leases_.find(id); it != leases_.end()) it->second.open = false;
}

// Counts waiting jobs only; a claimed job has left the queue.
std::size_t NetworkState::pendingJobs(const std::string& model) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), [&](const Json& j) { return j.value("model", "") == model; }));
}

Reply NetworkState::registerProvider(const std::string& token, const Json& body, const CoordinatorSettings& s) {
  const std::string route = "/api/ai/worker/register";
  // Must run before the members are read: indexing a const JSON object with a missing key is
  // undefined behaviour.
  if (auto why = shape(body, {"execution", "gpu", "model", "modelSha256", "payout"}, {"execution", "gpu", "model", "modelSha256", "payout"});
      !why.empty()) {
    return bad(400, route, why);
  }
  for (const auto& [key, value] : body.items()) {
    if (!value.is_string()) return bad(400, route, "\"" + key + "\" is not a string");
  }
  std::string execution = body["execution"];
  if (execution != "shared" && execution != "individual" && execution != "collective") return bad(400, route, "unknown execution \"" + execution + "\"");
  if (body["gpu"].get_ref<const std::string&>().empty() || body["model"].get_ref<const std::string&>().empty()) {
    return bad(400, route, "empty gpu or model");
  }
  if (!hexOf(body["modelSha256"], 64)) return bad(400, route, "\"modelSha256\" is not a lowercase SHA-256");
  if (!payoutAddress(body["payout"])) return bad(400, route, "\"payout\" is not a payout address");
  std::string payout = body["payout"];
  auto known = providers_.find(token);
  // A token stays bound to its first payout address. The comparison ignores case, so "0xAB…" and
  // "0xab…" count as the same address and registering again is allowed; a different one gets 409.
  if (known != providers_.end() && !known->second.payout.empty() &&
      strcasecmp(known->second.payout.c_str(), payout.c_str()) != 0) {
    return Reply::error(409, "this provider token is registered to another payout address");
  }
  // The record is created after the last check, so a refused registration leaves nothing behind.
  Provider& p = providers_[token];
  bool fresh = p.workerId.empty();
  // The id is "community-" and the first 12 hex digits of the token's SHA-256, so the same token
  // gets the same id in each run.
  if (fresh) p.workerId = "community-" + core::sha256Hex(token).substr(0, 12);
  p.payout = payout;
  p.execution = execution;
  p.model = body["model"];
  log_((fresh ? "registered " : "registered again ") + p.workerId + " (" + execution + ", " + p.model + ") on GPU \"" +
       body["gpu"].get<std::string>() + "\"");
  return Reply::json(200, {{"workerId", p.workerId},
                           {"network", s.network},
                           {"chainId", s.chainId},
                           {"payout", payout},
                           {"model", p.model},
                           {"execution", execution}});
}

// Takes two kinds of body. A withdrawal has modelReady false and exactly the four model members.
// Anything else is a device record with all seven device members, to which the four model members
// may be added together.
Reply NetworkState::capabilities(Provider& p, const Json& body, const CoordinatorSettings& s) {
  const std::string route = "/api/ai/worker/capabilities";
  static const std::set<std::string> device = {"protocol", "runtime", "backend", "device", "totalMiB", "freeMiB", "inferencePassed"};
  static const std::set<std::string> model = {"execution", "modelReady", "model", "modelSha256"};
  std::set<std::string> all = device;
  all.insert(model.begin(), model.end());
  if (auto why = shape(body, all, {}); !why.empty()) return bad(400, route, why);
  // The contains() test comes first because indexing a missing key of a const object is not
  // allowed.
  bool withdrawal = body.contains("modelReady") && body["modelReady"] == false;
  if (withdrawal) {
    if (auto why = shape(body, model, model); !why.empty()) return bad(400, route, "readiness withdrawal: " + why);
  } else {
    if (auto why = shape(body, all, device); !why.empty()) return bad(400, route, why);
    // The tests run left to right and stop at the first failure, so totalMiB is known to be an
    // integer of at least 4096 before it serves as the limit for freeMiB: with 8192 in total, 0 to
    // 8192 free is accepted.
    if (body["protocol"] != 1 || body["runtime"] != "b10107" || body["backend"] != "Vulkan" || !deviceId(body["device"]) ||
        !count(body["totalMiB"], 4096) || !count(body["freeMiB"], 0, body["totalMiB"].is_number_integer() ? body["totalMiB"].get<int64_t>() : 0) ||
        body["inferencePassed"] != true) {
      return bad(400, route, "the capability record does not describe a measured Vulkan GPU of this runtime");
    }
    std::size_t present = 0;
    for (const auto& key : model) present += body.contains(key) ? 1 : 0;
    // Zero or all four: a body with "model" but no "modelSha256" is refused.
    if (present != 0 && present != model.size()) return bad(400, route, "the model members must come together");
    if (present != 0 && (body["execution"] != "individual" || body["modelReady"] != true)) {
      return bad(400, route, "a readiness report must be \"individual\" with \"modelReady\" true");
    }
  }
  if (body.contains("modelSha256") && !hexOf(body["modelSha256"], 64)) return bad(400, route, "\"modelSha256\" is not a lowercase SHA-256");
  if (body.contains("model") && (!body["model"].is_string() || body["model"].get_ref<const std::string&>().empty())) {
    return bad(400, route, "\"model\" is not a model alias");
  }
  // claim() matches jobs against this value, so a report can move the provider to another model. A
  // report without the member keeps the earlier one.
  if (body.contains("model")) p.model = body["model"];
  return Reply::json(200, {{"accepted", s.capabilitiesAccepted}, {"stats", stats(p, s)}});
}

Reply NetworkState::claim(const std::string& token, Provider& p, const CoordinatorSettings& s) {
  Json job = nullptr;
  // A provider gets only work for the model it serves; the lease starts when the job is handed out.
  auto match = std::find_if(jobs_.begin(), jobs_.end(), [&](const Json& j) { return j.value("model", "") == p.model; });
  if (match != jobs_.end()) {
    // Moved out before the erase, which destroys the queue's element.
    job = std::move(*match);
    jobs_.erase(match);
    // Fills in only what the job lacks, so a caller of offerJob() can fix the id, the lease or the
    // end time.
    if (!job.contains("id")) job["id"] = "0x" + randomHex(32);
    if (!job.contains("lease")) job["lease"] = randomHex(32);
    // 120000 ms, two minutes from now. The provider is told this time, but partial() and finish()
    // go by the lease's open flag.
    if (!job.contains("leaseUntil")) job["leaseUntil"] = nowMs() + 120000;
    std::string id = job.value("id", "");
    // The token is stored so that only the provider that claimed the job can report on it. Handing
    // out the same id again replaces its earlier lease.
    leases_[id] = Lease{token, job.value("lease", ""), job.value("model", ""), true};
    log_("job " + id.substr(0, 10) + "… leased to " + p.workerId);
  }
  // With no matching job "job" is null, and the status is still 200.
  return Reply::json(200, {{"job", job}, {"stats", stats(p, s)}});
}

Reply NetworkState::partial(const std::string& token, const Json& body) {
  const std::string route = "/api/ai/worker/partial";
  if (auto why = shape(body, {"id", "lease", "answer"}, {"id", "lease", "answer"}); !why.empty()) return bad(400, route, why);
  if (!body["id"].is_string() || !body["lease"].is_string() || !body["answer"].is_string()) return bad(400, route, "members must be strings");
  auto it = leases_.find(body["id"]);
  // An unknown id, another provider's token, a wrong lease value and a closed lease all get the
  // same 409. It is no violation, since a job can be withdrawn while the provider works on it.
  if (it == leases_.end() || it->second.token != token || it->second.lease != body["lease"].get_ref<const std::string&>() || !it->second.open) {
    return Reply::error(409, "this job is no longer leased to you");
  }
  // Only the size is logged and the answer is not kept. The lease stays open, so more partial
  // answers and the final result can follow.
  log_("job " + body["id"].get<std::string>().substr(0, 10) + "… partial answer of " +
       std::to_string(body["answer"].get_ref<const std::string&>().size()) + " bytes");
  return Reply::json(200, Json::object());
}

Reply NetworkState::finish(const std::string& token, Provider& p, const Json& body) {
  const std::string route = "/api/ai/worker/finish";
  if (auto why = shape(body, {"id", "lease", "answer", "completionTokens", "inferenceMs", "error"}, {"id", "lease"}); !why.empty()) {
    return bad(400, route, why);
  }
  if (!body["id"].is_string() || !body["lease"].is_string()) return bad(400, route, "\"id\" and \"lease\" must be strings");
  // The presence of "error" decides between the two forms of result, and the checks below keep
  // them from being mixed.
  bool failed = body.contains("error");
  if (failed) {
    if (body["error"] != "inference_failed") return bad(400, route, "\"error\" must be \"inference_failed\"");
    // shape() has ensured "id" and "lease", so with "error" a size of 3 leaves no room for another
    // member.
    if (body.size() != 3) return bad(400, route, "a failed result carries only \"id\", \"lease\" and \"error\"");
  } else if (!body.contains("answer") || !body["answer"].is_string() || !body.contains("inferenceMs") || !body["inferenceMs"].is_number() ||
             body["inferenceMs"].get<double>() < 1) {
    return bad(400, route, "a successful result needs \"answer\" and \"inferenceMs\" of at least 1");
  }
  // Optional, 0 to 1024 inclusive; when absent it counts as 0 below.
  if (body.contains("completionTokens") && !count(body["completionTokens"], 0, 1024)) return bad(400, route, "\"completionTokens\" out of range");
  auto it = leases_.find(body["id"]);
  if (it == leases_.end() || it->second.token != token || it->second.lease != body["lease"].get_ref<const std::string&>() || !it->second.open) {
    return Reply::error(409, "this job is no longer leased to you");
  }
  // Closed before counting, so sending the same result twice gets 409 and is counted once.
  it->second.open = false;
  if (failed) {
    ++p.failed;
  } else {
    ++p.completed;
    int64_t tokens = body.value("completionTokens", 0);
    p.completionTokens += tokens;
    // 50 tokens in 2000 ms give 25 tokens per second. inferenceMs is at least 1 here, so the
    // division is sound; a result with no tokens keeps the previous rate.
    if (tokens > 0) p.lastTokensPerSecond = tokens * 1000.0 / body["inferenceMs"].get<double>();
  }
  log_("job " + body["id"].get<std::string>().substr(0, 10) + "… " + (failed ? "failed" : "finished") + " by " + p.workerId);
  return Reply::json(200, Json::object());
}

Reply NetworkState::shared(Provider& p, const Json& body, const CoordinatorSettings& s, const std::string& stageUrl) {
  const std::string route = "/api/ai/worker/shared";
  static const std::set<std::string> keys = {"protocol", "runtime", "backend", "device", "totalMiB", "freeMiB"};
  if (auto why = shape(body, keys, keys); !why.empty()) return bad(400, route, why);
  // "protocol" is a string here, while the capabilities route expects the number 1.
  if (body["protocol"] != "resident-blocks-v1" || body["runtime"] != "b10107" || body["backend"] != "Vulkan" || !deviceId(body["device"]) ||
      !count(body["totalMiB"], 4096) || !count(body["freeMiB"], 0, body["totalMiB"].is_number_integer() ? body["totalMiB"].get<int64_t>() : 0)) {
    return bad(400, route, "the capacity report does not describe a measured Vulkan GPU of this runtime");
  }
  auto now = std::chrono::steady_clock::now();
  // The first valid report starts the wait, and later ones leave the start alone. With assignAfter
  // at zero that same first report is already assigned.
  if (!p.firstShared) p.firstShared = now;
  Json reply = {{"state", "waiting"}, {"stats", stats(p, s)}};
  // Without a stage in the settings the provider is told to wait on each call.
  if (s.assignStage && now - *p.firstShared >= s.assignAfter) {
    // An assignment given in the settings is sent as it is, in place of the built one; assignStage
    // must still be set to get here.
    Json assignment = s.assignment ? *s.assignment
                                   : Json{{"protocol", "resident-blocks-v1"}, {"model", s.sharedModel}, {"modelSHA256", s.sharedModelSha256},
                                          {"stage", *s.assignStage}, {"coordinator", stageUrl}, {"context", 512}, {"slots", 2},
                                          {"threads", 2}, {"gpuLayers", 999}};
    reply["state"] = "assigned";
    reply["assignment"] = assignment;
    // The assignment is repeated in each later reply, but logged once per provider.
    if (!p.assignedLogged) log_("assigned stage " + std::to_string(*s.assignStage) + " to " + p.workerId);
    p.assignedLogged = true;
  }
  return Reply::json(200, reply);
}

// The balance comes from the settings, copied so that the members added here do not leak back into
// them. Values already present win over the defaults.
Reply NetworkState::rewards(const Provider& p, const CoordinatorSettings& s) {
  Json balance = s.balance;
  if (!balance.contains("payout")) balance["payout"] = p.payout;
  if (!balance.contains("chainId")) balance["chainId"] = s.chainId;
  if (!balance.contains("updatedAt")) balance["updatedAt"] = nowMs();
  return Reply::json(200, balance);
}

// Builds the statistics from the provider's counters at the time of the call, so replies after
// finish() show the new totals. A rate of 0 means nothing was measured yet and is sent as null,
// with an empty "byModel".
Json NetworkState::stats(const Provider& p, const CoordinatorSettings& s) const {
  int64_t now = nowMs();
  Json byModel = Json::object();
  if (!p.model.empty() && p.lastTokensPerSecond > 0) byModel[p.model] = {{"averageTokensPerSecond", p.lastTokensPerSecond}};
  Json sample = p.lastTokensPerSecond > 0 ? Json{{"tokensPerSecond", p.lastTokensPerSecond}, {"model", p.model}, {"at", now}} : Json(nullptr);
  Json record = {
      {"contribution",
       {{"connected", true},
        {"state", p.execution == "shared" ? "resident" : "serving"},
        {"execution", p.execution},
        {"rate", {{"historical", {{p.execution == "collective" ? "collective" : "individual",
                                   {{"lastSample", sample},
                                    {"averageTokensPerSecond", p.lastTokensPerSecond > 0 ? Json(p.lastTokensPerSecond) : Json(nullptr)},
                                    {"byModel", byModel}}}}}}},
        {"rewards", {{"creditedWei", "0"}, {"pendingWei", "0"}, {"paidEnabled", false}, {"funding", "sponsored"}}},
        {"work", {{"acceptedRequests", p.completed}, {"completionTokens", p.completionTokens}, {"sponsoredRequests", p.completed},
                  {"failedRequests", p.failed}}}}},
      {"rewardActions", nullptr},
      {"collectiveCapacity", nullptr},
      {"collective", nullptr},
      {"workerId", p.workerId},
      {"model", p.model},
      {"payout", p.payout},
      {"network", s.network},
      {"chainId", s.chainId},
      {"contract", "0x" + core::sha256Hex("escrow").substr(0, 40)},
      {"paidEnabled", false},
      {"priceWei", "0"},
      {"creditedWei", "0"},
      {"pendingWei", "0"},
      {"completed", p.completed},
      {"failed", p.failed},
      {"sponsored", p.completed},
      {"completionTokens", p.completionTokens},
      {"averageTokensPerSecond", p.lastTokensPerSecond > 0 ? Json(p.lastTokensPerSecond) : Json(nullptr)},
      {"accountingSince", now - 86400000},
      {"updatedAt", now}};
  // Applied last, so the settings can override any computed member. Under JSON merge patch rules
  // nested objects are merged, a null removes the member, and an empty object changes nothing.
  record.merge_patch(s.statsPatch);
  return record;
}

// The job helper lives with the rest of the route behaviour.
nlohmann::json FakeCoordinator::makeJob(const std::string& model, const std::string& prompt, int maxTokens,
                                               std::chrono::seconds leaseFor) {
  // The id, lease and end time are set here, so claim() keeps them: leaseFor runs from the making
  // of the job, not from its claim.
  return {{"id", "0x" + randomHex(32)},
          {"lease", randomHex(32)},
          {"leaseUntil", nowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(leaseFor).count()},
          {"model", model},
          {"messages", nlohmann::json::array({{{"role", "user"}, {"content", prompt}}})},
          {"maxTokens", maxTokens}};
}

}  // namespace fakes
