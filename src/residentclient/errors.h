#pragma once

// The resident client's error codes, recognised by identity. Thread-safety: immutable values.

#include <string>

#include "core/error.h"

namespace residentclient {

// The package's error values. Callers compare them by identity (core::Error::is); each message is the
// machine code that the main package maps to a sentence for the user.

// Any violation of the stage frame format, on the pipes or on the coordinator link.
const core::Error& invalidStageFrame();
// The native runtime cannot be used: it did not start, exited, broke the protocol or timed out.
const core::Error& nativeStageUnavailable();
// The runtime refused a request; NativeRequestError unwraps to it.
const core::Error& stageRequestFailed();

const core::Error& sharedAssignmentMismatch();       // "shared_assignment_does_not_match_pinned_release"
const core::Error& unsupportedSharedStage();         // "unsupported_shared_stage"
const core::Error& invalidPrivateConfiguration();    // "invalid_private_configuration"
const core::Error& coordinatorRequiresSecureLink();  // "coordinator_requires_wss_or_loopback_ws"
const core::Error& gpuRequiredByConfiguration();     // "gpu_required_by_configuration"
const core::Error& modelDownloadUnsupported();       // "model_download_unsupported_supply_pinned_local_stage"
const core::Error& pinnedStageFileMissing();         // "pinned_stage_file_missing"
const core::Error& stageFileUnreadable();            // "stage_file_unreadable"
const core::Error& stageFileIntegrityMismatch();     // "stage_file_integrity_mismatch"
const core::Error& nativeStageBinaryMissing();       // "native_stage_binary_missing"
const core::Error& nativeStageMismatch();            // "native_stage_configuration_or_gpu_mismatch"
const core::Error& startupProbeFailed();             // "startup_probe_failed"

// A refusal by the runtime ("ok": false). The error's message is the code; it unwraps to
// stageRequestFailed(), so any refusal is recognisable by identity while the exact code stays readable.
struct NativeRequestError {
  std::string code;
};
core::Error makeNativeRequestError(std::string code);

// A failure of the stage worker together with the runtime's last diagnostic output. The message is the
// code alone, so that code-to-message mappings are unaffected; the original error stays reachable.
struct DiagnosticError {
  std::string code;
  std::string tail;
};
core::Error makeDiagnosticError(const core::Error& err, std::string tail);

}  // namespace residentclient
