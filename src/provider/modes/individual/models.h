#pragma once

// The whole models the individual mode can serve (largest first, each pinned by URL, size and SHA-256), the
// choice among them by a device's free GPU memory, and their preparation: a verified download into the
// data directory, reused on later starts once it matches its pin (an interrupted download starts over).
// Errors: sentences for the user (no valid memory reading, too little free memory) and the download's
// (setup/download.h: Stop during a transfer gives its "Download interrupted" sentence, not the context's
// error). Thread-safe.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "provider/setup/download.h"
#include "provider/status/status_board.h"

namespace provider {

// One whole model the local model server can serve.
struct LocalModel {
  std::string Alias;  // the model's name on the network
  std::string Name;   // display name in status texts
  std::string File;   // file name in the data directory
  Artifact Pin;       // where it is downloaded from, its size and digest
  int64_t MinimumFreeMiB = 0;  // free GPU memory a device must report for this model to be tried
};

// The models, largest first. The smallest is the test model of the embedded install manifest, so
// installation and the model share its file.
std::vector<LocalModel> localModels();

// The models, largest first, whose free-memory minimum the device's reading meets; `candidates` are the
// models to choose from (the built-in ones unless a test or a local network pins its own).
core::Result<std::vector<LocalModel>> modelsForDevice(const std::string& id, const std::string& name);
core::Result<std::vector<LocalModel>> modelsForDevice(const std::string& id, const std::string& name,
                                                      const std::vector<LocalModel>& candidates);

// Where the model's file lives: its UTF-8 name in the data directory.
std::filesystem::path modelFile(const StatusBoard& board, const LocalModel& model);

// Downloads or verifies the model's file in the data directory, showing progress as "Installing".
// Errors: the download's; the context's error on Stop.
core::Result<void> prepareModel(const core::Context& ctx, StatusBoard& board, const LocalModel& model);

}  // namespace provider
