#pragma once

// What a provider that ended in the middle of its work (a crash, a kill, a closed console) leaves in the
// data directory and no later run would ever remove: the temporary file of a base download
// ("download-<digits>.part", up to a whole model's size) and the temporary folder of a runtime extraction
// ("extract-<digits>"), and the private files handed to other programs by name (the browser's page, which
// holds the session token, and llama-server's key; see temp_files.h), whose tokens died with that run. A base download cannot resume from such a file: its name is drawn at random per
// attempt, so nothing ties it to the pin it belonged to, and the next attempt starts afresh anyway.
//
// Contract: removes those entries of `dataDir` itself (links are removed, never followed); nothing else is
// touched, the shared mode's partial files below "shared-models" and "shared-runtime" included (those
// resume). Call it only while holding the data folder's lock (app/data_folder_lock.h), so that no running
// provider's download is removed. Errors: none; an entry that cannot be removed stays for the next start.
// Thread-safety: none needed; the entry calls it once, before any operation runs.

#include <filesystem>

namespace provider {

void removeLeftovers(const std::filesystem::path& dataDir);

}  // namespace provider
