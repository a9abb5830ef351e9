/*
 * Checks two helpers around launching a stage process: building its environment from the parent's,
 * and turning its failure into a short reason code. The environment is an allow list plus settings
 * derived from the device id. The reason depends on which error it is, not on its text, with one
 * general code for the rest.
 */
#include "provider/modes/shared/stage_launch.h"

#include <gtest/gtest.h>

#include "residentclient/errors.h"

namespace provider {
namespace {

TEST(ResidentEnvironment, KeepsOnlyWhatTheRuntimeNeedsAndSelectsTheDevice) {
  // PATH is dropped along with the secrets and runtime settings. Kept entries hold their order and
  // spelling, and the added settings follow them. The digits of Vulkan12 become the value 12.
  auto env = residentEnvironment({"PATH=/usr/bin", "UserProfile=C:\\Users\\a", "HOME=/home/a", "LLAMA_ARG_X=1",
                                  "TEMP=/tmp", "SECRET=1"},
                                 "Vulkan12");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::vector<std::string>{"UserProfile=C:\\Users\\a", "HOME=/home/a", "TEMP=/tmp",
                                            "GGML_VK_VISIBLE_DEVICES=12", "OMP_NUM_THREADS=2",
                                            "OPENBLAS_NUM_THREADS=2"}));
  // One to three digits must follow the exact prefix, so four digits, a small v, no number and an
  // empty id are refused.
  for (const char* bad : {"Vulkan1234", "vulkan1", "Vulkan", ""}) {
    auto r = residentEnvironment({}, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Invalid Vulkan device selection");
  }
}

TEST(ResidentFailureReason, NamesTheWorkersFailure) {
  struct Case {
    // The second case wraps the probe error with log text and must still give the probe's own
    // reason.
    core::Error err;
    const char* reason;
  } cases[] = {{residentclient::startupProbeFailed(), "gpu-probe-failed"},
               {residentclient::makeDiagnosticError(residentclient::startupProbeFailed(), "probe log"), "gpu-probe-failed"},
               {residentclient::stageFileIntegrityMismatch(), "stage-integrity"},
               {sharedRuntimeIntegrityMismatch(), "runtime-integrity"},
               {residentclient::nativeStageMismatch(), "gpu-or-stage-mismatch"},
               {residentclient::nativeStageUnavailable(), "native-or-transport-failure"},
               {residentclient::coordinatorRequiresSecureLink(), "native-or-transport-failure"},
               // A text equal to a known code is not that error: only identity decides.
               {core::Error("startup_probe_failed"), "native-or-transport-failure"}};
  for (const auto& c : cases) EXPECT_EQ(residentFailureReason(c.err), c.reason) << c.err.message();
}

}  // namespace
}  // namespace provider
