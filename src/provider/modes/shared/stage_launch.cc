/*
 * Takes an assigned stage from nothing on disk to a running worker: runResidentStage obtains the
 * runtime program, then the stage file, builds the worker's configuration and environment, and
 * hands a launcher to runWorker. The order matters, since the configuration names both files and
 * the launcher starts a process only after checking the runtime's digest again. Progress and
 * worker events reach the panel through the status board, where they also update the stage record
 * that must have been put there beforehand. Failures of the worker come back as sentences with a
 * short reason code, and the original error is kept as their cause.
 */
#include "provider/modes/shared/stage_launch.h"

#include <cctype>
#include <cstdio>
#include <system_error>

#include "core/path_text.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "provider/gpu/devices.h"
#include "provider/coordinator/identity.h"
#include "provider/gpu/patterns.h"
#include "provider/modes/shared/stage_assignment.h"
#include "provider/modes/shared/stage_download.h"
#include "provider/gpu/tools.h"
#include "provider/status/phases.h"
#include "residentclient/errors.h"
#include "residentclient/native.h"

namespace provider {

namespace {

// Two decimals, as the stage texts show sizes in GB.
std::string gigabytes(int64_t bytes) {
  // The unit is decimal: 5368709120 bytes show as "5.37", not 5.00. Even the largest int64_t takes
  // only 13 characters here, so the buffer suffices.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1e9);
  return buf;
}

}  // namespace

// Built once and returned by reference, because residentFailureReason recognises this error by
// comparing against this object. The text is an internal mark; the user sees "runtime-integrity"
// instead.
const core::Error& sharedRuntimeIntegrityMismatch() {
  static const core::Error err("shared_runtime_integrity_mismatch");
  return err;
}

Artifact residentRuntimeArtifact() {
  const auto& runtime = residentclient::pinned().runtime;
  return Artifact{runtime.url, runtime.sha256, runtime.size};
}

// Builds the child's environment from a short list of names instead of passing on everything. A
// GGML_VK_VISIBLE_DEVICES or thread count set in the provider's own environment is not on the
// list, so it cannot compete with the values added below.
core::Result<std::vector<std::string>> residentEnvironment(const std::vector<std::string>& environment,
                                                           const std::string& deviceID) {
  if (!RE2::FullMatch(deviceID, patterns().deviceID)) return core::fail("Invalid Vulkan device selection");
  // The Windows names, and their Linux counterparts for the home and temporary folders.
  static constexpr std::string_view kept[] = {"SYSTEMROOT", "SYSTEMDRIVE", "WINDIR",       "TEMP", "TMP",
                                              "APPDATA",    "LOCALAPPDATA", "USERPROFILE", "HOME", "TMPDIR"};
  std::vector<std::string> out = platform::keepNamed(environment, kept);
  // This variable limits ggml's Vulkan backend to the listed devices. It takes what follows the
  // ID's first six characters, and substr throws on a shorter text, so the pattern check has to
  // come first.
  out.push_back("GGML_VK_VISIBLE_DEVICES=" + deviceID.substr(6));
  out.push_back("OMP_NUM_THREADS=2");
  out.push_back("OPENBLAS_NUM_THREADS=2");
  return out;
}

// Combines three sources: the identity's token, the profile that validation yields for the
// assignment, and the pinned release. The stage's range, size and digest are taken from the
// profile, so an assignment that fails validation never produces a configuration.
core::Result<residentclient::Config> residentConfig(const Identity& id, const std::string& workerID,
                                                    const std::filesystem::path& runtime,
                                                    const std::filesystem::path& stage,
                                                    const residentclient::Assignment& assignment) {
  auto profile = residentclient::validateAssignment(assignment);
  if (!profile) return core::fail(profile.error());
  const auto& release = residentclient::pinned();
  residentclient::Config c;
  // runResidentStage replaces this address afterwards when the policy names another stage link.
  c.Coordinator = release.coordinator;
  c.WorkerID = workerID;
  c.Token = id.token;
  c.Runtime = runtime;
  c.Model = stage;
  c.StageSHA256 = profile->SHA256;
  c.Stage = profile->Index;
  c.StageBytes = profile->Bytes;
  c.Start = profile->Start;
  c.End = profile->End;
  c.Final = profile->Final;
  c.Context = residentclient::kPinnedContext;
  c.Slots = residentclient::kPinnedSlots;
  c.Threads = residentclient::kPinnedThreads;
  c.GPULayers = residentclient::kPinnedGPULayers;
  c.RequireGPU = true;
  c.ModelSHA256 = release.modelSHA256;
  c.Width = release.width;
  return c;
}

// Reduces a worker error to a short code for the message shown to the user. The first matching
// cause wins, and an error matching none gets the general code at the end.
std::string residentFailureReason(const core::Error& err) {
  struct Reason {
    // A reference, so each cause listed must outlive the table; sharedRuntimeIntegrityMismatch
    // returns a static for this reason.
    const core::Error& cause;
    const char* reason;
  };
  const Reason reasons[] = {
      {residentclient::startupProbeFailed(), "gpu-probe-failed"},
      {residentclient::stageFileIntegrityMismatch(), "stage-integrity"},
      {sharedRuntimeIntegrityMismatch(), "runtime-integrity"},
      {residentclient::nativeStageMismatch(), "gpu-or-stage-mismatch"},
  };
  for (const auto& r : reasons) {
    if (err.is(r.cause)) return r.reason;
  }
  return "native-or-transport-failure";
}

// Looks beside the running program and uses the embedded pin; the overload below does the work for
// any folder and pin.
core::Result<std::filesystem::path> residentRuntime(const core::Context& ctx, StatusBoard& board) {
  auto exe = platform::currentProgram();
  if (!exe) return core::fail("Cannot locate the provider installation");
  return residentRuntime(ctx, board, exe->parent_path(), residentRuntimeArtifact());
}

// Prefers the runtime shipped with the installation and downloads one into the data folder only
// when none is there. A shipped file that fails verification is refused, not quietly replaced by a
// download.
core::Result<std::filesystem::path> residentRuntime(const core::Context& ctx, StatusBoard& board,
                                                         const std::filesystem::path& installation,
                                                         const Artifact& pin) {
  auto bundled = installation / "shared-runtime" / kStageRuntimeExe;
  std::error_code ec;
  // Examines the entry itself without following a link. A link, even a dangling one, therefore
  // counts as present and is then refused by residentFileMatches, which accepts regular files
  // only.
  auto status = std::filesystem::symlink_status(bundled, ec);
  if (!ec && std::filesystem::exists(status)) {
    if (!residentFileMatches(ctx, bundled, pin.sha256, pin.size)) {
      return core::fail("Bundled shared runtime failed verification. Extract the official release again.");
    }
    return bundled;
  }
  // A missing file may be reported through `ec`, and that simply leads on to the download. Any
  // other error means the folder could not be examined, so it is unknown whether a shipped runtime
  // exists.
  if (ec && ec != std::errc::no_such_file_or_directory) return core::fail("Cannot verify the bundled shared runtime");
  board.update(kPhaseInstalling, "Verifying the pinned shared-model GPU runtime…");
  auto installed = board.dataDir() / "shared-runtime" / kStageRuntimeExe;
  // Returns without a transfer when the installed file already matches the pin, so later starts
  // reuse it.
  if (auto fetched = fetchResidentArtifact(ctx, installed, pin); !fetched) return core::fail(fetched.error());
  // The verified runtime must be runnable; nothing else may write it.
  std::filesystem::permissions(installed, std::filesystem::perms::owner_all, ec);
  return installed;
}

void residentNotification(StatusBoard& board, const std::string&, int64_t, const std::string& event, const std::string&) {
  // Leaves the phase and text as they were, so the worker's end does not overwrite what the panel
  // last showed.
  if (event == "stopped") return;
  struct PhaseText {
    const char* event;
    const char* phase;
    const char* detail;
  };
  static const PhaseText table[] = {
      {"verifying_stage", kPhaseCheckingStage, "Verifying the complete pinned stage before GPU loading…"},
      {"loading_stage", kPhaseLoadingStage, "Loading your assigned layers and running a real full-GPU inference probe…"},
      {"stage_verified", kPhaseConnectingStage, "The assigned stage passed its full-GPU probe. Connecting securely…"},
      {"ready", kPhaseSharingModel,
       "Your model stage is resident and available. Requests need all required stages; waiting alone earns no TESY."},
      {"computing", kPhaseComputing, "Your GPU is processing an assigned part of a real shared-model request."},
      {"reconnecting", kPhaseReconnectingStage,
       "Keeping your verified stage loaded while reconnecting to the coordinator…"},
  };
  // Shown for an event the table lacks. The stage record below still receives that event's own
  // name.
  const char* phase = kPhaseConnectingStage;
  const char* detail = "Connecting the verified model stage to Tessaryn…";
  for (const auto& row : table) {
    if (event == row.event) {
      phase = row.phase;
      detail = row.detail;
    }
  }
  // Phase, text and stage record change in one call, so a reader of the state does not meet a new
  // phase with the old text.
  board.withState([&](State& s) {
    s.Phase = phase;
    s.Detail = detail;
    if (s.Resident) s.Resident->State = event;
    // Set by this event alone and not cleared by later ones, so it remains while the worker goes
    // on to "ready" or "computing".
    if (event == "stage_verified") s.GPUStatus = "Assigned stage passed real inference with full GPU offload; no CPU fallback.";
  });
}

core::Result<void> runResidentStage(const core::Context& ctx, StatusBoard& board, const Identity& id, const std::string& deviceID,
                                         const std::string&, const residentclient::Assignment& assignment,
                                         const residentclient::StageProfile& profile, const SharedPolicy& policy) {
  auto runtime = policy.runtime ? residentRuntime(ctx, board, policy.runtime->installation, policy.runtime->pin)
                                : residentRuntime(ctx, board);
  if (!runtime) return core::fail(runtime.error());

  // The profile's index counts from zero, so index 0 is shown as stage 1.
  board.update(kPhaseDownloadingStage, "Verifying stage " + std::to_string(profile.Index + 1) + " of shared Qwen3 32B (" +
                                  gigabytes(profile.Bytes) +
                                  " GB). Existing verified files are reused; interrupted downloads resume.");
  std::optional<core::Clock::time_point> lastShown;
  auto progress = [&](int64_t present) {
    auto now = core::Clock::now();
    // The first report is shown because `lastShown` is still empty, and the complete size is shown
    // whatever the time. Otherwise, with the default 250 ms, a report 100 ms after the last one
    // shown is dropped, and it does not restart the interval.
    if (present != profile.Bytes && lastShown && now - *lastShown < policy.progressThrottle) return;
    lastShown = now;
    board.withState([&](State& s) {
      if (s.Resident) {
        s.Resident->DownloadedBytes = present;
        s.Resident->State = "downloading";
      }
      s.Detail = "Stage " + std::to_string(profile.Index + 1) + " · " + gigabytes(present) + " / " +
                 gigabytes(profile.Bytes) + " GB downloaded. Full checksum verification is required before loading.";
    });
  };
  auto stagePath = board.dataDir() / "shared-models" / core::pathFromUTF8(profile.filename());
  // A policy can change where the file is fetched from, but not what it must be: digest and size
  // come from the profile either way.
  Artifact stagePin{policy.stage ? profile.url(policy.stage->origin) : profile.url(), profile.SHA256, profile.Bytes};
  if (auto fetched = fetchResidentArtifact(ctx, stagePath, stagePin, progress); !fetched) {
    return core::fail(fetched.error());
  }

  // Copied out of the state inside the call, so the worker's ID does not depend on the board
  // afterwards.
  std::string workerID = board.withState([](const State& s) { return s.ProviderID; });
  auto config = residentConfig(id, workerID, *runtime, stagePath, assignment);
  if (!config) return core::fail("Invalid pinned shared-model configuration");
  // Has to follow residentConfig, which fills in the pinned coordinator.
  if (policy.stage) config->Coordinator = policy.stage->link;
  auto environment = residentEnvironment(processEnvironment(), deviceID);
  if (!environment) return core::fail(environment.error());

  // Must be chosen just as the runtime was above. With a different pin, the launcher would reject
  // the very file that residentRuntime accepted.
  Artifact runtimePin = policy.runtime ? policy.runtime->pin : residentRuntimeArtifact();
  residentclient::Launcher launch =
      [&](const residentclient::Config& c) -> core::Result<std::unique_ptr<residentclient::StageProcess>> {
    // Verified again right before every launch, after the stage itself was verified.
    if (!residentFileMatches(ctx, c.Runtime, runtimePin.sha256, runtimePin.size)) {
      // A cancelled context also makes the verification give false. That does no harm to the
      // report, since the context's error is returned in place of the worker's result below.
      return core::fail(sharedRuntimeIntegrityMismatch());
    }
    // Avoids starting a process when Stop arrived just after the verification finished.
    if (auto err = ctx.err()) return core::fail(*err);
    // The configuration holds the pinned context, slots, threads and GPU layers (residentConfig).
    auto started = residentclient::launchNativeWith(c, *environment, policy.requestLimit);
    if (!started) return core::fail(started.error());
    return std::unique_ptr<residentclient::StageProcess>(std::move(*started));
  };
  auto notify = [&board](const std::string& worker, int64_t stage, const std::string& event, const std::string& detail) {
    residentNotification(board, worker, stage, event, detail);
  };
  auto result = residentclient::runWorker(ctx, *config, launch, notify, policy.worker);
  // Comes before the result is judged, because a Stop can surface in the worker as a failure that
  // would otherwise read as a broken runtime.
  if (auto err = ctx.err()) return core::fail(*err);
  if (result) return {};
  // Singled out before the general message, whose advice to check the GPU and its memory would not
  // help with a rejected authorization.
  if (result.error().is(residentclient::sharedStageAuthorizationRejected())) {
    return core::fail(core::Error(
        "Shared-stage authorization was rejected. Your identity and verified model files were kept.", result.error()));
  }
  return core::fail(core::Error("Shared-stage runtime stopped (" + residentFailureReason(result.error()) +
                                    "). Check the selected GPU and available VRAM; verified files are retained.",
                                result.error()));
}

}  // namespace provider
