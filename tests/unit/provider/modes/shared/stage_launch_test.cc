#include "provider/modes/shared/stage_launch.h"

#include <gtest/gtest.h>

namespace provider {
namespace {

TEST(ResidentEnvironment, KeepsOnlyWhatTheRuntimeNeedsAndSelectsTheDevice) {
  auto env = residentEnvironment({"PATH=/usr/bin", "UserProfile=C:\\Users\\a", "HOME=/home/a", "LLAMA_ARG_X=1",
                                  "TEMP=/tmp", "SECRET=1"},
                                 "Vulkan12");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::vector<std::string>{"UserProfile=C:\\Users\\a", "HOME=/home/a", "TEMP=/tmp",
                                            "GGML_VK_VISIBLE_DEVICES=12", "OMP_NUM_THREADS=2",
                                            "OPENBLAS_NUM_THREADS=2"}));
  for (const char* bad : {"Vulkan1234", "vulkan1", "Vulkan", ""}) {
    auto r = residentEnvironment({}, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Invalid Vulkan device selection");
  }
}

TEST(ResidentFailureReason, NamesTheWorkersFailure) {
  struct Case {
    const char* code;
    const char* reason;
  } cases[] = {{"startup_probe_failed", "gpu-probe-failed"},
               {"stage_file_integrity_mismatch", "stage-integrity"},
               {"shared_runtime_integrity_mismatch", "runtime-integrity"},
               {"native_stage_configuration_or_gpu_mismatch", "gpu-or-stage-mismatch"},
               {"native_stage_unavailable", "native-or-transport-failure"},
               {"coordinator_requires_wss_or_loopback_ws", "native-or-transport-failure"}};
  for (const auto& c : cases) EXPECT_EQ(residentFailureReason(core::Error(c.code)), c.reason);
}

}  // namespace
}  // namespace provider
