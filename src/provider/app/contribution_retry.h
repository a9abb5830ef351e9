#pragma once

// When and how a contribution started with Start is started again by itself after it ended in "Error":
// which failures pass by themselves (classifyFailure, the one place that decides), the waits between
// restarts (RetryPolicy), and the sentence the panel shows while one is pending.
//
// Passing: the coordinator out of reach (a lost connection or a link that fell silent, a refusal that is
// not final: 5xx, 408, 425, 429), its contact, the readiness or the GPU reports stale for too long, a
// result whose delivery was not confirmed, the network check unable to reach the coordinator. Permanent:
// every final refusal (permanentConnectionFailure: authorization, a rejected check, another assignment),
// and everything not named as passing (another network or chain, a checksum or integrity failure, no
// eligible GPU, invalid input, a runtime that cannot start or that stopped), so an unknown failure never
// makes the provider loop. Errors are told apart by identity along their whole wrap chain, never by text.
//
// Thread-safety: the functions are pure.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace provider {

enum class FailureKind { kPassing, kPermanent };

FailureKind classifyFailure(const core::Error& err);

// The waits before the first, second, ... restart; the last repeats. Tests pass shorter ones.
struct RetryPolicy {
  std::vector<std::chrono::milliseconds> schedule{std::chrono::seconds(15), std::chrono::seconds(30),
                                                  std::chrono::minutes(1), std::chrono::minutes(2),
                                                  std::chrono::minutes(5)};
  // How often the countdown in the detail is brought up to date.
  std::chrono::milliseconds refresh{std::chrono::seconds(1)};
};

// The remaining wait as the panel words it, rounded up: "30 s" below a minute, else "2 min".
std::string retryWait(std::chrono::milliseconds remaining);

// The failure's text followed by "Trying again in <retryWait>.".
std::string retryDetail(std::string_view reason, std::chrono::milliseconds remaining);

}  // namespace provider
