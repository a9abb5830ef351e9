/*
 * Runs the startup probe against the fake runtime holding a pinned stage. The success test takes
 * the full path for both stages: validate the configuration, verify the files, launch, probe, then
 * compare the returned info with the pinned values. The failure tests skip the first steps, script
 * one wrong answer to a request the probe makes (info, open, tokenize, forward or close) and check
 * which error it becomes.
 */
#include "residentclient/probe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "integration/residentclient/fake_stage.h"
#include "residentclient/errors.h"
#include "residentclient/profiles.h"
#include "residentclient/verify.h"

namespace residentclient {
namespace {

namespace fs = std::filesystem;
const core::Context kBackground = core::Context::background();

// Copies the stage file into the given folder, so the folder has to last as long as the
// configuration is used.
Config pinnedConfig(int64_t index, const fs::path& dir) {
  return fakestage::pinnedStageConfig(index, dir, pinned().coordinator);
}

TEST(ResidentStartupProbe, EachPinnedStageIsVerifiedLaunchedAndProven) {
  for (int64_t index : {0, 1}) {
    SCOPED_TRACE(index);
    // Declared before the process, so it is destroyed after it and the stage file stays in place
    // while the runtime lives.
    testsupport::TempDir dir;
    Config config = pinnedConfig(index, dir.path());
    ASSERT_TRUE(validateConfig(config));
    auto verified = verifyModel(kBackground, config);
    ASSERT_TRUE(verified) << verified.error().message();
    auto proc = launchNative(config);
    ASSERT_TRUE(proc) << proc.error().message();
    auto info = startupProbe(kBackground, **proc, config);
    ASSERT_TRUE(info) << info.error().message();
    // The probe sends its info request without an id, and such a caller gets null back.
    EXPECT_TRUE(lookup(*info, "id")->isNull());
    EXPECT_EQ(integer(*info, "start", 0, 1000), config.Start);
    EXPECT_EQ(truth(*info, "final"), config.Final);
    EXPECT_EQ(text(*info, "modelSHA256"), pinned().modelSHA256);
    // The probe's session is closed again: both slots are free.
    EXPECT_TRUE((*proc)->request(kBackground, {{"op", "open"}, {"session", "a"}}, ""));
    // With two slots, a session left open by the probe would leave room for "a" but not for "b".
    EXPECT_TRUE((*proc)->request(kBackground, {{"op", "open"}, {"session", "b"}}, ""));
    (*proc)->close();
  }
}

TEST(ResidentStartupProbe, Failures) {
  struct probeCase {
    const char* name;
    int index;
    std::string rules;
    const core::Error* expected;
  };
  // The error depends on the step. Info that does not fit the configuration is a mismatch, and a
  // refused info, open, tokenize or close stays a refusal. Anything wrong with forward, even a
  // refusal or a crash, is a failed probe, as are unusable tokens from tokenize. A crash during
  // info leaves the runtime unavailable. Values must also have the right type: "1" is no position
  // and "true" is no offload flag.
  const probeCase cases[] = {
      {"forward reply at position 0", 0, "forward:set=position=0", &startupProbeFailed()},
      {"forward reply at position 2", 1, "forward:set=position=2", &startupProbeFailed()},
      {"position as text", 1, "forward:set=position=\"1\"", &startupProbeFailed()},
      {"a payload on a final reply", 1, "forward:payload=4", &startupProbeFailed()},
      {"a NaN in the hidden row", 0, "forward:nan", &startupProbeFailed()},
      {"a hidden reply of another width", 0, "forward:set=width=5119", &startupProbeFailed()},
      {"a token out of the vocabulary", 1, "forward:set=token=151936", &startupProbeFailed()},
      {"pieceHex not hexadecimal", 1, "forward:set=pieceHex=\"4g\"", &startupProbeFailed()},
      {"eog missing", 1, "forward:unset=eog", &startupProbeFailed()},
      {"kind hidden from a final stage", 1, "forward:set=kind=\"hidden\"", &startupProbeFailed()},
      {"no tokens for Hello.", 0, "tokenize:set=tokens=[]", &startupProbeFailed()},
      {"a token beyond the vocabulary", 0, "tokenize:set=tokens=[151936]", &startupProbeFailed()},
      {"forward refused", 0, "forward:refuse=out_of_memory", &startupProbeFailed()},
      {"forward crashes the runtime", 1, "forward:crash", &startupProbeFailed()},
      {"partial offload", 0, "info:set=fullGpuOffload=false", &nativeStageMismatch()},
      {"offload as text", 0, "info:set=fullGpuOffload=\"true\"", &nativeStageMismatch()},
      {"another runtime build", 1, "info:set=runtime=\"b10106\"", &nativeStageMismatch()},
      {"info refused", 0, "info:refuse=loading", &stageRequestFailed()},
      {"info crashes the runtime", 0, "info:crash", &nativeStageUnavailable()},
      {"open refused", 1, "open:refuse=no_free_slot", &stageRequestFailed()},
      {"tokenize refused", 0, "tokenize:refuse=tokenizer_missing", &stageRequestFailed()},
      {"close refused", 0, "close:refuse=unknown_session", &stageRequestFailed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Config config = pinnedConfig(c.index, dir.path());
    // The fake and the configuration use the same stage index, so the scripted rule is the only
    // difference that the probe can find.
    auto proc = fakestage::startFake(c.index, c.rules);
    ASSERT_TRUE(proc);
    auto info = startupProbe(kBackground, *proc, config);
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().is(*c.expected)) << info.error().message();
  }
}

TEST(ResidentStartupProbe, RefusalsKeepTheRuntimesCode) {
  testsupport::TempDir dir;
  auto proc = fakestage::startFake(1, "open:refuse=no_free_slot");
  ASSERT_TRUE(proc);
  auto info = startupProbe(kBackground, *proc, pinnedConfig(1, dir.path()));
  ASSERT_FALSE(info);
  // The message is the runtime's own code, so the reason for a refusal is not lost on its way
  // through the probe.
  EXPECT_EQ(info.error().message(), "no_free_slot");
}

}  // namespace
}  // namespace residentclient
