/*
 * Checks how a failed contribution is sorted into one that a restart may cure and one that is
 * final, and how the wait before the next try is worded. The failures are mostly built by the same
 * functions and constants that the contribution modes use, so a change to an error's identity or
 * cause shows up here. The wording tests cover retryWait, which rounds the time, and retryDetail,
 * which joins it to the failure's text.
 */
#include "provider/app/contribution_retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/websocket.h"
#include "provider/coordinator/client.h"
#include "provider/gpu/eligibility.h"
#include "provider/modes/collective/reconnect.h"
#include "provider/modes/collective/session.h"
#include "provider/modes/individual/job_loop.h"
#include "provider/modes/individual/local_session.h"
#include "provider/modes/shared/stage_assignment.h"
#include "provider/modes/shared/stage_launch.h"

namespace provider {
namespace {

using namespace std::chrono_literals;

// The failures the modes end with, as they make them, and whether a restart may cure them.
TEST(ContributionRetry, ClassifiesTheModesFailuresByIdentity) {
  // The GPU failure is taken from contributionDevice itself, so the table tests the error it
  // really returns.
  auto noDevice = contributionDevice({}, "", true);
  ASSERT_FALSE(noDevice);
  // The cause alone, connectionFailed(), counts as passing. Wrapped in a PermanentConnectionError
  // it must count as final, so the search for a permanent type can't stop at the first passing
  // cause it meets.
  const core::Error finalRefusalOverLostConnection =
      core::Error::typed(PermanentConnectionError{"refused"}, "refused", connectionFailed());
  struct Case {
    const char* name;
    core::Error err;
    FailureKind want;
  };
  // The cause decides, not the text. kCollectiveNetworkRequired is final on its own but passing
  // over a 503, and readinessStale() is passing while a plain error with the same words is final.
  // HTTP 429, 502 and 503 may be retried; 401 and 403 may not. An error with no known identity
  // counts as permanent, so a new failure that should be retried needs an identity that
  // classifyFailure recognises.
  const Case cases[] = {
      // The coordinator out of reach or its contact stale.
      {"connection failed", connectionFailed(), FailureKind::kPassing},
      {"silent link", net::linkSilent(), FailureKind::kPassing},
      {"gpu check unsent", core::wrap("Collective GPU check: ", connectionFailed()), FailureKind::kPassing},
      {"network check unreachable", core::Error(kCannotReachNetwork, connectionFailed()), FailureKind::kPassing},
      {"collective network check 503", core::Error(kCollectiveNetworkRequired, makeCoordinatorHTTPError(503, "")),
       FailureKind::kPassing},
      {"registration unreachable", core::Error("Automatic registration failed: Connection failed.", connectionFailed()),
       FailureKind::kPassing},
      {"too many requests", makeCoordinatorHTTPError(429, ""), FailureKind::kPassing},
      {"shared contact stale", residentAPIError(connectionFailed()), FailureKind::kPassing},
      {"shared contact 502", residentAPIError(makeCoordinatorHTTPError(502, "")), FailureKind::kPassing},
      {"shared allocation stale", sharedAllocationUnavailable(), FailureKind::kPassing},
      {"readiness stale", readinessStale(), FailureKind::kPassing},
      {"delivery unconfirmed", deliveryNotConfirmed(), FailureKind::kPassing},
      {"reports stale", reportsStale(), FailureKind::kPassing},
      // Final refusals, even over a lost connection.
      {"unauthorized", makeCoordinatorHTTPError(401, ""), FailureKind::kPermanent},
      {"shared authorization", residentAPIError(makeCoordinatorHTTPError(403, "")), FailureKind::kPermanent},
      {"registration forbidden", core::Error("Automatic registration failed: HTTP 403.", makeCoordinatorHTTPError(403, "")),
       FailureKind::kPermanent},
      {"readiness rejected", makePermanentConnectionError(kReadinessRejected), FailureKind::kPermanent},
      {"assignment changed", residentAPIError(makePermanentConnectionError("Shared-model assignment changed.")),
       FailureKind::kPermanent},
      {"final refusal over lost connection", finalRefusalOverLostConnection, FailureKind::kPermanent},
      {"collective authorization", core::Error(kAuthorizationUnavailable), FailureKind::kPermanent},
      // Another network, integrity, the GPU, the user's input, the runtime.
      {"wrong network", core::Error(kWrongNetwork), FailureKind::kPermanent},
      {"collective wrong network", core::Error(kCollectiveNetworkRequired), FailureKind::kPermanent},
      {"runtime integrity", core::Error("Shared-stage runtime stopped (runtime-integrity).", sharedRuntimeIntegrityMismatch()),
       FailureKind::kPermanent},
      {"checksum", core::Error("Shared-model checksum mismatch. Unverified data discarded."), FailureKind::kPermanent},
      {"no eligible gpu", noDevice.error(), FailureKind::kPermanent},
      {"invalid payout", core::Error("Enter your public TESY payout address."), FailureKind::kPermanent},
      {"model cannot start", core::Error(kCannotStartModel), FailureKind::kPermanent},
      {"sharing cannot start", core::Error(kSharingNotStarted), FailureKind::kPermanent},
      {"model process stopped", core::Error(kModelProcessStopped), FailureKind::kPermanent},
      // The same text is not the same failure.
      {"text of a passing failure", core::Error(kReadinessStale), FailureKind::kPermanent},
  };
  // A wrong case doesn't stop the loop; its name in the output tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(classifyFailure(c.err), c.want) << c.name;
}

// The time is rounded up to whole seconds first, and from 60 on up to whole minutes. So 14200 ms
// gives 15 s, 59500 ms becomes 60 s and reads "1 min", and 61 s already reads "2 min". Nothing
// left still shows as "1 s", never as zero.
TEST(ContributionRetry, CountdownRoundsUpToSecondsThenMinutes) {
  struct Case {
    // Cases written in seconds or minutes convert to milliseconds without loss, so one field holds
    // them all.
    std::chrono::milliseconds remaining;
    const char* want;
  };
  const Case cases[] = {{0ms, "1 s"},   {200ms, "1 s"},   {14200ms, "15 s"}, {30s, "30 s"},   {59s, "59 s"},
                        {59500ms, "1 min"}, {60s, "1 min"}, {61s, "2 min"},   {120s, "2 min"}, {5min, "5 min"}};
  for (const auto& c : cases) EXPECT_EQ(retryWait(c.remaining), c.want) << c.remaining.count();

  // This text has no closing full stop, so retryDetail adds one before the second sentence.
  EXPECT_EQ(retryDetail(kReadinessStale, 30s), std::string(kReadinessStale) + ". Trying again in 30 s.");
  // This text already ends its sentence, so only a space is added. The 90 s round up to 2 min.
  EXPECT_EQ(retryDetail(kCannotReachNetwork, 90s), std::string(kCannotReachNetwork) + " Trying again in 2 min.");
}

}  // namespace
}  // namespace provider
