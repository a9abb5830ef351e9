/*
 * Defines the package's fixed error codes and the two typed errors that wrap another error, so
 * that callers can test for the cause by identity and still read the details.
 */
#include "residentclient/errors.h"

namespace residentclient {

// The function-local static is built once, on the first call, even when threads race, and each
// call returns that same object, which comparison by identity relies on.
#define RESIDENT_ERROR(name, code)           \
  const core::Error& name() {               \
    static const core::Error err(code);     \
    return err;                             \
  }

RESIDENT_ERROR(invalidStageFrame, "invalid_stage_frame")
RESIDENT_ERROR(nativeStageUnavailable, "native_stage_unavailable")
RESIDENT_ERROR(stageRequestFailed, "stage_request_failed")
RESIDENT_ERROR(sharedAssignmentMismatch, "shared_assignment_does_not_match_pinned_release")
RESIDENT_ERROR(unsupportedSharedStage, "unsupported_shared_stage")
RESIDENT_ERROR(invalidPrivateConfiguration, "invalid_private_configuration")
RESIDENT_ERROR(coordinatorRequiresSecureLink, "coordinator_requires_wss_or_loopback_ws")
RESIDENT_ERROR(gpuRequiredByConfiguration, "gpu_required_by_configuration")
RESIDENT_ERROR(modelDownloadUnsupported, "model_download_unsupported_supply_pinned_local_stage")
RESIDENT_ERROR(pinnedStageFileMissing, "pinned_stage_file_missing")
RESIDENT_ERROR(stageFileUnreadable, "stage_file_unreadable")
RESIDENT_ERROR(stageFileIntegrityMismatch, "stage_file_integrity_mismatch")
RESIDENT_ERROR(nativeStageBinaryMissing, "native_stage_binary_missing")
RESIDENT_ERROR(nativeStageMismatch, "native_stage_configuration_or_gpu_mismatch")
RESIDENT_ERROR(startupProbeFailed, "startup_probe_failed")

#undef RESIDENT_ERROR

core::Error makeNativeRequestError(std::string code) {
  // Copied first, because the call below moves `code` away and the order in which arguments are
  // evaluated is not fixed.
  std::string message = code;
  return core::Error::typed(NativeRequestError{std::move(code)}, std::move(message), stageRequestFailed());
}

core::Error makeDiagnosticError(const core::Error& err, std::string tail) {
  // The tail goes only into the typed part; the message stays that of `err`, which is also passed
  // on as the cause.
  return core::Error::typed(DiagnosticError{err.message(), std::move(tail)}, err.message(), err);
}

}  // namespace residentclient
