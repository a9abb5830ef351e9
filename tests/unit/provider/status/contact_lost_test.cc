#include "provider/status/contact_lost.h"

#include <gtest/gtest.h>

#include "provider/status/phases.h"

namespace provider {
namespace {

using namespace std::chrono_literals;

TEST(ContactLostTest, TheDetailSaysHowLongOnceTheLossOutlastsAMoment) {
  struct Case {
    const char* detail;
    std::chrono::milliseconds lostFor;
    const char* shown;
  };
  const Case cases[] = {
      {"Connection interrupted.", 4999ms, "Connection interrupted."},
      {"Connection interrupted.", 5000ms, "Connection interrupted. Contact lost 5 s ago."},
      {"Connection interrupted.", 42900ms, "Connection interrupted. Contact lost 42 s ago."},
      {"Connection interrupted.", 59999ms, "Connection interrupted. Contact lost 59 s ago."},
      {"Connection interrupted.", 60s, "Connection interrupted. Contact lost 1 min ago."},
      {"Connection interrupted.", 185s, "Connection interrupted. Contact lost 3 min ago."},
      {"Coordinator unavailable", 7s, "Coordinator unavailable. Contact lost 7 s ago."},
      {"Reconnecting to the coordinator…", 7s, "Reconnecting to the coordinator… Contact lost 7 s ago."},
      {"", 7s, "Contact lost 7 s ago."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail + std::string(" after ") + std::to_string(c.lostFor.count()) + " ms");
    EXPECT_EQ(contactLostDetail(c.detail, c.lostFor), c.shown);
  }
  EXPECT_EQ(contactLostDetail("Lost.", 150ms, 100ms), "Lost. Contact lost 0 s ago.") << "a shorter threshold";
}

TEST(ContactLostTest, OnlyTheReconnectingPhasesCountAsLostContact) {
  EXPECT_TRUE(reconnectingPhase(kPhaseReconnecting));
  EXPECT_TRUE(reconnectingPhase(kPhaseReconnectingStage));
  for (const char* phase : {kPhaseServing, kPhaseComputing, kPhaseSharingGPU, kPhaseSharingModel, kPhaseError,
                            kPhaseConnectingStage, kPhaseStopped}) {
    EXPECT_FALSE(reconnectingPhase(phase)) << phase;
  }
}

}  // namespace
}  // namespace provider
