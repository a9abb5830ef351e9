/*
 * Holds the fixed table of models, narrows it to those that fit the free memory read for a named
 * GPU, and fetches or verifies the file of the one chosen. The table's order carries through:
 * filtering keeps it, and the session code tries the result front to back, so a failed GPU check
 * moves on to a smaller model.
 */
#include "provider/modes/individual/models.h"

#include <cstdio>

#include "core/path_text.h"

#include "provider/gpu/eligibility.h"
#include "provider/setup/install.h"
#include "provider/setup/manifest.h"
#include "provider/status/phases.h"

namespace provider {

namespace {

// 3072 MiB is 3 GiB, the figure named in the error of modelsForDevice; change the two together.
constexpr int64_t kIndividualFreeMiB = 3072;

}  // namespace

// Order and positions matter: serveSmallestModel takes the entry at index 2, so a model added or
// moved here must keep that index on the smallest.
std::vector<LocalModel> localModels() {
  return {
      LocalModel{"tessaryn-local-qwen3-32b", "Qwen3 32B", "qwen3-32b-q4_k_m.gguf",
                   Artifact{"https://huggingface.co/Qwen/Qwen3-32B-GGUF/resolve/938a7432affaec9157f883a87164e2646ae17555/"
                            "Qwen3-32B-Q4_K_M.gguf",
                            "efd971561896866f0e910cce52761ca77b1b138090c7f15fe284676d57d1f689", 19762149024},
                   22000},
      LocalModel{"tessaryn-local-qwen3-8b", "Qwen3 8B", "qwen3-8b-q4_k_m.gguf",
                   Artifact{"https://huggingface.co/Qwen/Qwen3-8B-GGUF/resolve/7c41481f57cb95916b40956ab2f0b139b296d974/"
                            "Qwen3-8B-Q4_K_M.gguf",
                            "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785", 5027783488},
                   7500},
      LocalModel{"tessaryn-demo-qwen", "Qwen2.5 1.5B", kTestModelFile, manifest().model, kIndividualFreeMiB},
  };
}

core::Result<std::vector<LocalModel>> modelsForDevice(const std::string& id, const std::string& name) {
  return modelsForDevice(id, name, localModels());
}

core::Result<std::vector<LocalModel>> modelsForDevice(const std::string&, const std::string& name,
                                                          const std::vector<LocalModel>& candidates) {
  auto reading = readMemory(name);
  if (!reading) return core::fail("A current GPU memory reading is required");
  if (!reading->valid()) return core::fail("Invalid or insufficient GPU memory");
  std::vector<LocalModel> fitting;
  for (const auto& profile : candidates) {
    // The minimum is inclusive and candidate order is kept: with 8000 MiB free, the 22000 entry
    // drops out and those at 7500 and 3072 remain, in that order.
    if (profile.MinimumFreeMiB <= reading->freeMiB) fitting.push_back(profile);
  }
  if (fitting.empty()) return core::fail("At least 3 GiB free GPU memory is required; close other GPU applications");
  return fitting;
}

std::filesystem::path modelFile(const StatusBoard& board, const LocalModel& model) {
  return board.dataDir() / core::pathFromUTF8(model.File);
}

core::Result<void> prepareModel(const core::Context& ctx, StatusBoard& board, const LocalModel& profile) {
  board.update(kPhaseInstalling, "Verifying " + profile.Name + " model files…");
  const Artifact& pin = profile.Pin;
  char gigabytes[32];
  // Decimal gigabytes, not GiB: 5027783488 bytes become "5.0" and 19762149024 become "19.8".
  std::snprintf(gigabytes, sizeof gigabytes, "%.1f", static_cast<double>(pin.size) / 1e9);
  return fetchArtifact(ctx, modelFile(board, profile), pin, [&](int64_t received) {
    board.update(kPhaseInstalling, "Downloading " + profile.Name + ": " + std::to_string(percentOf(received, pin.size)) + "% (" +
                             gigabytes + " GB). Verified files are reused next time.");
  });
}

}  // namespace provider
