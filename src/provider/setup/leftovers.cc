/*
 * Deletes abandoned temporary entries from the top level of one folder, in two passes: matching
 * names are collected first, then each collected path is removed with whatever it contains.
 */
#include "provider/setup/leftovers.h"

#include <string>
#include <system_error>
#include <vector>

#include "core/path_text.h"
#include "provider/setup/download.h"
#include "provider/setup/install.h"
#include "provider/setup/temp_files.h"

namespace provider {

void removeLeftovers(const std::filesystem::path& dataDir) {
  std::error_code ec;
  // Removal waits until the walk ends, since the standard leaves unspecified whether a directory
  // iterator sees changes made meanwhile.
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core::utf8Of(it->path().filename());
    if (isTempName(name, kDownloadTempPrefix, kDownloadTempSuffix) || isTempName(name, kExtractTempPrefix) ||
        isTempName(name, kPanelPagePrefix, kPanelPageSuffix) || isTempName(name, kServerKeyPrefix, kServerKeySuffix)) {
      stale.push_back(it->path());
    }
  }
  // remove_all removes a link itself, not what it points to.
  for (const auto& path : stale) std::filesystem::remove_all(path, ec);
}

}  // namespace provider
