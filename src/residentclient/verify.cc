/*
 * Runs the platform's file check with the configured digest and size, then maps its failures to
 * this package's errors; the runtime executable is looked at only after the stage file has passed.
 */
#include "residentclient/verify.h"

#include <algorithm>

#include "platform/file_verify.h"
#include "platform/files.h"
#include "residentclient/errors.h"

namespace residentclient {

core::Result<void> verifyModel(const core::Context& ctx, const Config& config,
                               const std::function<void()>& afterEachRead) {
  // Without a configured size, 1 to kMaxStageBytes is allowed, so an empty file fails.
  platform::FileExpectation expected{1, kMaxStageBytes, config.StageSHA256};
  if (config.StageBytes > 0) {
    // An exact size beyond the limit leaves no size allowed.
    expected.minSize = config.StageBytes;
    expected.maxSize = std::min<int64_t>(config.StageBytes, kMaxStageBytes);
  }
  if (auto ok = platform::verifyFile(ctx, config.Model, expected, afterEachRead); !ok) {
    const core::Error& err = ok.error();
    if (err.is(platform::fileMissing())) return core::fail(pinnedStageFileMissing());
    if (err.is(platform::fileMismatch())) return core::fail(stageFileIntegrityMismatch());
    if (err.is(platform::fileUnreadable())) return core::fail(stageFileUnreadable());
    // Failures other than these three pass through unchanged.
    return core::fail(err);
  }
  auto runtime = platform::statNoFollow(config.Runtime);
  // A failed stat counts as missing too.
  if (!runtime || runtime->type != platform::FileType::regular) return core::fail(nativeStageBinaryMissing());
  return {};
}

}  // namespace residentclient
