/*
 * Covers the life of one claimed job at its edges: decoding it from JSON, working out how long it
 * may run, and encoding its result. Decoding is strict about types but lenient about absent or
 * unknown members. An absent lease end becomes 0, which jobTimeLimit takes to mean that no lease
 * applies. Failures come back as error results.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provider/modes/individual/local_inference.h"

namespace provider {
namespace {

TEST(JobTimeLimitTest, JobLimitCutByTheLeaseMargin) {
  const int64_t now = 1'700'000'000'000;
  struct Case {
    int64_t leaseUntil;
    int64_t limitMs;  // 0: expired
  } cases[] = {
      {0, 140'000},                // no lease end: the job limit
      {now + 600'000, 140'000},    // a lease of 10 minutes
      {now + 60'000, 55'000},      // the lease ends first, less its margin
      {now + 5'001, 1},
      {now + 5'000, 0},
      {now + 4'000, 0},
      {now - 1, 0},
      {INT64_MAX, 140'000},
  };
  for (const auto& c : cases) {
    // The limit is the smaller of the job limit and the time left on the lease less 5000 ms. With
    // 60000 ms left that is 55000, with 5001 it is 1, and with exactly 5000 nothing remains, so
    // the job counts as expired. INT64_MAX shows that a very distant lease end still gives the job
    // limit.
    auto limit = jobTimeLimit(now, c.leaseUntil, {});
    if (c.limitMs == 0) {
      ASSERT_FALSE(limit.has_value()) << c.leaseUntil - now;
      EXPECT_EQ(limit.error().message(), "Job lease expired");
    } else {
      ASSERT_TRUE(limit.has_value()) << c.leaseUntil - now;
      EXPECT_EQ(limit->count(), c.limitMs);
    }
  }
}

TEST(JobTest, DecodesClaimedJobsStrictly) {
  // The unknown member "extra" is ignored, so a sender may add members without breaking this
  // decoder.
  auto work = jobFromJSON(nlohmann::json::parse(
      R"({"id":"0xab","lease":"cd","leaseUntil":1700000000000,"model":"m","maxTokens":64,"extra":true,
          "messages":[{"role":"user","content":"Hi","name":"ann"}]})"));
  ASSERT_TRUE(work.has_value()) << work.error().message();
  EXPECT_EQ(work->ID, "0xab");
  EXPECT_EQ(work->Lease, "cd");
  EXPECT_EQ(work->LeaseUntil, 1'700'000'000'000);
  EXPECT_EQ(work->Model, "m");
  EXPECT_EQ(work->MaxTokens, 64);
  ASSERT_EQ(work->Messages.size(), 1u);
  EXPECT_EQ(work->Messages[0], (ChatMessage{{"role", "user"}, {"content", "Hi"}, {"name", "ann"}}));

  // A null id is accepted like a missing one, and absent numbers become zero.
  auto empty = jobFromJSON(nlohmann::json::parse(R"({"id":null})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->LeaseUntil, 0);

  // Nothing is converted or rounded: "1" and 1.5 are no lease end, and 18446744073709551615
  // exceeds a signed 64-bit integer. One bad message refuses the whole job.
  for (const char* bad : {R"([])", R"({"id":1})", R"({"leaseUntil":"1"})", R"({"leaseUntil":1.5})",
                          R"({"maxTokens":18446744073709551615})", R"({"messages":{}})",
                          R"({"messages":[{"role":"user","content":7}]})", R"({"messages":["hi"]})"}) {
    EXPECT_FALSE(jobFromJSON(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

TEST(JobResultTest, EncodesPresentMembersInAlphabeticalOrder) {
  // Members left empty are omitted from the JSON, not written as null.
  JobResult failed{.ID = "0x1", .Lease = "l", .Answer = {}, .CompletionTokens = {}, .InferenceMs = {},
                   .Error = "inference_failed"};
  EXPECT_EQ(failed.json(), R"({"error":"inference_failed","id":"0x1","lease":"l"})");
  JobResult done{.ID = "0x1", .Lease = "l", .Answer = "Hi \"you\"", .CompletionTokens = 2, .InferenceMs = 12.345,
                 .Error = {}};
  EXPECT_EQ(done.json(), R"({"answer":"Hi \"you\"","completionTokens":2,"id":"0x1","inferenceMs":12.345,"lease":"l"})");
}

}  // namespace
}  // namespace provider
