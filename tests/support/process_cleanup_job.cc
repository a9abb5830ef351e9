/*
 * Ties the platform's child protection to the test program's lifetime, keeping the close function
 * from SetUp until TearDown.
 */
#include "support/process_cleanup_job.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/containment.h"

namespace testsupport {

namespace {

class ProcessCleanupJob : public ::testing::Environment {
 public:
  void SetUp() override {
    auto close = platform::protectChildren();
    // A failure returns from SetUp here, leaving close_ empty, which TearDown checks for.
    ASSERT_TRUE(close) << close.error().message();
    close_ = *close;
  }
  void TearDown() override {
    if (close_) close_();
  }

 private:
  std::function<void()> close_;
};

}  // namespace

// GoogleTest takes ownership of the environment and deletes it.
bool registerProcessCleanupJob() {
  ::testing::AddGlobalTestEnvironment(new ProcessCleanupJob);
  return true;
}

}  // namespace testsupport
