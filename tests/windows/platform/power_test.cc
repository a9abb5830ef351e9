#include "platform/power.h"

#include <gtest/gtest.h>

#include <optional>

namespace platform {
namespace {

// The system's resume notice is registered for and let go again, more than one at a time, without a
// window. A resume itself cannot be caused from a test (Wine never sends one); what follows from it is
// tested through core::resumes() on every system.
TEST(WindowsResumeNotifications, RegisterWithoutAWindowAndLetGoInAnyOrder) {
  int calls = 0;
  auto first = ResumeNotifications::subscribe([&] { ++calls; });
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->supported()) << "the power manager's callback registration must be found";
  std::optional<ResumeNotifications> second;
  {
    auto made = ResumeNotifications::subscribe([&] { ++calls; });
    ASSERT_TRUE(made) << made.error().message();
    second.emplace(std::move(*made));
  }
  ResumeNotifications moved = std::move(*first);
  EXPECT_TRUE(moved.supported());
  second.reset();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace platform
