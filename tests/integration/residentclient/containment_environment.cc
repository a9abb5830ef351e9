#include <gtest/gtest.h>

#include <functional>

#include "platform/containment.h"

namespace {

// The stage runtime is started through the process cleanup job, which the provider creates at start-up.
class containmentEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto close = platform::protectChildren();
    ASSERT_TRUE(close) << close.error().message();
    close_ = *close;
  }
  void TearDown() override {
    if (close_) close_();
  }

 private:
  std::function<void()> close_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new containmentEnvironment);

}  // namespace
