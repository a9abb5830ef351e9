#pragma once

// How long contact with the coordinator has been lost, as the panel words it. While a contribution is in a
// reconnecting phase the detail ends with "Contact lost 42 s ago." once the loss has lasted
// kContactLostShownAfter, so that a user can tell a blip from an outage; the application appends it each
// time the record is read, so the figure moves as the page polls.
//
// Contract: pure functions; the phase is compared by name (provider/status/phases.h). Thread-safe.

#include <chrono>
#include <string>
#include <string_view>

namespace provider {

// Shorter losses are the normal reconnect of a moment and say nothing.
inline constexpr std::chrono::seconds kContactLostShownAfter{5};

// Whether `phase` says a link to the coordinator is down and being restored.
bool reconnectingPhase(std::string_view phase);

// `detail` followed by "Contact lost <n> s ago." (whole seconds, "<n> min" from a minute on) when
// `lostFor` has reached `shownAfter`; `detail` unchanged before.
std::string contactLostDetail(std::string_view detail, std::chrono::milliseconds lostFor,
                              std::chrono::milliseconds shownAfter = kContactLostShownAfter);

}  // namespace provider
