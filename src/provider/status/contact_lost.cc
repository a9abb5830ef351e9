#include "provider/status/contact_lost.h"

#include "provider/status/phases.h"

namespace provider {

bool reconnectingPhase(std::string_view phase) {
  return phase == kPhaseReconnecting || phase == kPhaseReconnectingStage;
}

std::string contactLostDetail(std::string_view detail, std::chrono::milliseconds lostFor,
                              std::chrono::milliseconds shownAfter) {
  if (lostFor < shownAfter) return std::string(detail);
  auto seconds = std::chrono::floor<std::chrono::seconds>(lostFor).count();
  std::string ago = seconds < 60 ? std::to_string(seconds) + " s" : std::to_string(seconds / 60) + " min";
  std::string out(detail);
  // A sentence ends before the figure; one that trails off ("reconnecting…") is left as it is.
  if (!out.empty() && !out.ends_with('.') && !out.ends_with("\xE2\x80\xA6")) out += '.';
  if (!out.empty()) out += ' ';
  return out + "Contact lost " + ago + " ago.";
}

}  // namespace provider
