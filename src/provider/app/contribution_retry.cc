#include "provider/app/contribution_retry.h"

#include "net/websocket.h"
#include "provider/coordinator/client.h"
#include "provider/modes/collective/reconnect.h"
#include "provider/modes/individual/job_loop.h"
#include "provider/modes/shared/stage_assignment.h"

namespace provider {

FailureKind classifyFailure(const core::Error& err) {
  // A final refusal anywhere on the chain wins over a lost connection further down it.
  if (permanentConnectionFailure(err)) return FailureKind::kPermanent;
  // What remains of the coordinator's refusals are the ones worth asking again (5xx, 408, 425, 429).
  if (err.as<CoordinatorHTTPError>() != nullptr) return FailureKind::kPassing;
  if (err.as<SharedContactStale>() != nullptr) return FailureKind::kPassing;
  const core::Error* passing[] = {
      &connectionFailed(),      &net::linkSilent(),           &readinessStale(),
      &deliveryNotConfirmed(),  &reportsStale(),              &sharedAllocationUnavailable(),
  };
  for (const core::Error* p : passing) {
    if (err.is(*p)) return FailureKind::kPassing;
  }
  return FailureKind::kPermanent;
}

std::string retryWait(std::chrono::milliseconds remaining) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(remaining).count();
  if (seconds < 1) seconds = 1;
  if (seconds < 60) return std::to_string(seconds) + " s";
  return std::to_string((seconds + 59) / 60) + " min";
}

std::string retryDetail(std::string_view reason, std::chrono::milliseconds remaining) {
  std::string detail(reason);
  if (!detail.empty() && detail.back() != '.') detail += '.';
  if (!detail.empty()) detail += ' ';
  return detail + "Trying again in " + retryWait(remaining) + ".";
}

}  // namespace provider
