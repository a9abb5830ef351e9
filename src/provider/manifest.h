#pragma once

#include <string_view>

#include "core/error.h"
#include "provider/download.h"

namespace provider {

// The pinned base artifacts: the GPU runtime archive and the small test model.
struct installManifest {
  artifact runtime;
  artifact model;
};

// Reads a manifest: a JSON object with the members "runtime" and "model", each an object with "url",
// "sha256" and "size".
core::Result<installManifest> decodeInstallManifest(std::string_view json);

// The manifest compiled into the program ("manifest.json" of the release data). The program cannot run
// without it: a missing or malformed one ends the process.
const installManifest& manifest();

}  // namespace provider
