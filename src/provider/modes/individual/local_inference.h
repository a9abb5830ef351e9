#pragma once

// One chat job on the local model server: the coordinator's job record, the limits a job must meet before it
// reaches the model (the served model, 1 to 8 messages, the last from the user, at most 3,000 UTF-16 units
// of text, 1 to 128 answer tokens), the check that the conversation fits the server's context, and the
// streamed completion. Jobs carry other people's conversations, so the server must be at http://127.0.0.1,
// checked with the same library that then sends the request.
//
// Contract: runInference always returns the job's id and lease, with the status beside them, so that the
// job loop can report a failed job to the coordinator. A job's time is bounded by the job limit and its
// lease (jobTimeLimit); Stop or that limit ends it with the context's error. Thread-safe: each call owns
// its requests.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"
#include "inference/stream.h"
#include "provider/modes/individual/models.h"

namespace provider {


// One chat message as the coordinator sends it: string members, at least "role" and "content".
using ChatMessage = std::map<std::string, std::string>;

// One unit of work as the coordinator hands it out.
struct Job {
  std::string ID;          // "id"
  std::string Lease;       // "lease"
  int64_t LeaseUntil = 0;  // "leaseUntil": end of the lease in ms since the Unix epoch; 0 means none
  std::string Model;       // "model"
  std::vector<ChatMessage> Messages;  // "messages"
  int64_t MaxTokens = 0;   // "maxTokens"
};

// Decodes a job object of a claim reply. Members of the wrong type fail; absent ones keep their zero value.
core::Result<Job> jobFromJSON(const nlohmann::json& value);

// The result of one job as it is delivered to the coordinator.
struct JobResult {
  std::string ID;
  std::string Lease;
  std::optional<std::string> Answer;
  std::optional<int64_t> CompletionTokens;  // when the server reported a count
  std::optional<double> InferenceMs;        // request sent to end of stream, microsecond resolution, at least 1
  std::optional<std::string> Error;         // "inference_failed", set by the job loop

  // The JSON object sent as the result, members in alphabetical order; absent values are left out.
  std::string json() const;
};

// Time limits of one job; tests pass smaller ones.
struct InferenceLimits {
  std::chrono::milliseconds jobLimit{std::chrono::seconds(140)};   // longest a job may run
  std::chrono::milliseconds leaseMargin{std::chrono::seconds(5)};  // kept free before the lease ends
};

// How long a job may run from `nowMs` (ms since the Unix epoch): the job limit, cut to end `leaseMargin`
// before a lease end that is set. Fails with "Job lease expired" when nothing is left.
core::Result<std::chrono::milliseconds> jobTimeLimit(int64_t nowMs, int64_t leaseUntil, const InferenceLimits& limits);

struct InferenceOutcome {
  JobResult result;  // always carries the job's id and lease; the answer and figures only on success
  core::Result<void> status;
};

// Runs one chat job on the local model server at `baseURL` ("http://127.0.0.1:port") with its API key:
// validates the job, checks that the conversation fits the server's context, streams the completion and
// reads it. `progress` (may be empty) receives the whole answer so far each time it grows.
InferenceOutcome runInference(const core::Context& ctx, const std::string& baseURL, const std::string& apiKey,
                              const inference::Progress& progress, const LocalModel& profile, const Job& work,
                              const InferenceLimits& limits = {});

// Whether the chat request `request` plus `maxTokens` of answer fits the model server's context, measured
// with the server's own chat template and tokenizer.
core::Result<void> checkLocalContext(const core::Context& ctx, const std::string& baseURL, const std::string& apiKey,
                                     const nlohmann::json& request, int64_t maxTokens);

// Whether the model server at `baseURL` answers its health route with "ok" within `ctx`.
bool modelServerHealthy(const core::Context& ctx, const std::string& baseURL, const std::string& apiKey);

}  // namespace provider
