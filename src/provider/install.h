#pragma once

#include <filesystem>

namespace provider {

// Whether the runtime is installed: its model server exists in the data directory's "runtime" folder.
bool installed(const std::filesystem::path& dir);

}  // namespace provider
