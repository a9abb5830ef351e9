#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "fakes/coordinator/exchange.h"
#include "fakes/coordinator/stage_link.h"
#include "fakes/coordinator/tunnel_link.h"

namespace fakes {

// What the built-in coordinator answers. Change it at any time with FakeCoordinator::configure.
struct CoordinatorSettings {
  std::string network = "testnet";
  int64_t chainId = 10777;
  // The "capabilities" route's `accepted`.
  bool capabilitiesAccepted = true;

  // The shared-model release that assignments carry; it must equal the provider's pinned release data
  // for an assignment to pass the provider's check.
  std::string sharedModel = "tessaryn-shared-qwen3-32b";
  std::string sharedModelSha256 = std::string(64, '0');
  // The stage endpoint put into assignments; empty means ws://127.0.0.1:<port>/api/ai/shared.
  std::string stageCoordinatorUrl;
  // The pinned SHA-256 of each stage file, by index; when set, a hello's "modelHash" must match.
  std::vector<std::string> stageSha256;

  // The "shared" route answers "waiting" until a stage is set here, and then, once `assignAfter` has
  // passed since the provider's first "shared" request, "assigned" with the built assignment.
  std::optional<int> assignStage;
  std::chrono::milliseconds assignAfter{0};
  // Replaces the built assignment object (for assignments that must not match the pinned release).
  std::optional<nlohmann::json> assignment;

  // The "rewards" reply; "payout", "chainId" and "updatedAt" are filled in unless present here.
  nlohmann::json balance = {{"status", "verified"},
                            {"scope", "payout address"},
                            {"withdrawableWei", "0"},
                            {"actions", nlohmann::json::array()}};
  // Merged (JSON merge patch) onto every statistics record the coordinator sends.
  nlohmann::json statsPatch = nlohmann::json::object();

  // The stage link sends "welcome" after a valid "hello"; false leaves the greeting to the test.
  bool sendWelcome = true;
  std::chrono::milliseconds helloTimeout{10000};
};

// A stand-in for the coordinator service: the status route, the worker routes with bearer-token checks,
// downloads, the collective tunnel (as the RPC client) and the stage link, on real sockets. Every request
// is recorded; every malformed request is answered with an error, printed and kept as a violation, so that
// a provider bug fails the test. Routes answer as a plausible coordinator does until a test scripts them.
class FakeCoordinator {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: the system chooses
    // Also listen for https and wss on a second port, with a fresh self-signed certificate.
    bool https = false;
    CoordinatorSettings settings;
    // Receives one line per noteworthy event (registration, assignment, jobs); nothing when absent.
    std::function<void(const std::string&)> log;
  };

  static core::Result<std::unique_ptr<FakeCoordinator>> start(Options options);
  static core::Result<std::unique_ptr<FakeCoordinator>> start() { return start(Options{}); }
  ~FakeCoordinator();
  FakeCoordinator(const FakeCoordinator&) = delete;
  FakeCoordinator& operator=(const FakeCoordinator&) = delete;

  uint16_t port() const;
  std::string origin() const;    // "http://127.0.0.1:<port>"
  std::string wsOrigin() const;  // "ws://127.0.0.1:<port>"
  // With Options::https: "https://127.0.0.1:<httpsPort>" and the certificate to trust.
  std::optional<std::string> httpsOrigin() const;
  std::string certificatePem() const;

  // --- Scripting replies ---------------------------------------------------------------------------
  // Answers every request to exactly `path` with `handler`, instead of the built-in behaviour.
  void on(std::string path, Handler handler);
  // Answers the next request to exactly `path` with `reply` (queued; consumed before anything else, also
  // for WebSocket paths, where it refuses the handshake).
  void once(std::string path, Reply reply);
  // Serves every path that begins with `prefix` (the longest mounted prefix wins) with `handler`.
  void mount(std::string prefix, Handler handler);
  // Registers `hops` redirects (status `status`) that lead to `target`; returns the first hop's URL, on
  // the https listener when `https` is set.
  std::string redirectChain(int hops, std::string target, bool https = false, int status = 302);

  void configure(const std::function<void(CoordinatorSettings&)>& change);
  CoordinatorSettings settings() const;

  // --- Providers and work --------------------------------------------------------------------------
  // Registers a provider as the "register" route would; returns its worker id.
  std::string addProvider(const std::string& token, const std::string& payout, const std::string& execution = "shared");
  // The worker id of a registered token.
  std::optional<std::string> workerId(const std::string& token) const;
  // Queues a job for the next "claim" of a provider serving the job's "model"; see makeJob. Missing
  // "id", "lease" and "leaseUntil" are made when the job is handed out (lease of 120 s).
  void offerJob(nlohmann::json job);
  // Jobs offered for `model` and not handed out yet.
  std::size_t pendingJobs(const std::string& model) const;
  // A valid job: "0x" + 64 hex id, 64 hex lease, lease end `leaseFor` from now.
  static nlohmann::json makeJob(const std::string& model, const std::string& prompt, int maxTokens = 8,
                                std::chrono::seconds leaseFor = std::chrono::seconds(120));
  // The coordinator withdraws a claimed job: its "partial" and "finish" requests get 409 from now on.
  void withdrawJob(const std::string& id);

  // --- What was received ---------------------------------------------------------------------------
  std::vector<Received> requests() const;
  std::vector<Received> requests(std::string_view path) const;
  // Waits until at least `count` requests to `path` arrived; false when `timeout` passed first.
  bool waitForRequests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const;
  // Every malformed request seen so far, one line each.
  std::vector<std::string> violations() const;

  // --- The WebSocket links -------------------------------------------------------------------------
  // The next accepted tunnel or stage link not taken yet; nothing when `timeout` passed first. A stage
  // link comes back after its greeting ("hello" read and checked, "welcome" sent unless disabled).
  std::shared_ptr<TunnelLink> waitTunnel(std::chrono::milliseconds timeout);
  std::shared_ptr<StageLink> waitStageLink(std::chrono::milliseconds timeout);
  // Runs `script` on a thread of its own for every link accepted from now on (after the greeting for a
  // stage link). A script ends when its link closes; the coordinator's stop closes every link.
  void onTunnel(std::function<void(TunnelLink&)> script);
  void onStageLink(std::function<void(StageLink&)> script);

  // Closes the listeners and every connection and waits for every thread; the destructor does it too.
  void stop();

 private:
  struct Impl;
  explicit FakeCoordinator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
