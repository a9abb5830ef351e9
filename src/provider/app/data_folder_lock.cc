/*
 * Opens or creates the lock file in the given folder, tries once to lock it exclusively, and hands
 * the open descriptor to the caller, whose ownership of it is what keeps the lock.
 */
#include "provider/app/data_folder_lock.h"

#include <string>

#include "core/path_text.h"
#include "platform/account.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace provider {

// Errors are matched by identity, so each call must return this same static object; a fresh one
// with equal text would not match.
const core::Error& dataFolderInUse() {
  static const core::Error err("the data folder is in use by another provider");
  return err;
}

core::Result<platform::UniqueFd> lockDataFolder(const std::filesystem::path& dir) {
  // Never through a link, and never waiting on something that is not a file put in the lock's place.
  auto file = platform::openFile(dir / kDataFolderLockFile, {.access = platform::OpenOptions::Access::readWrite,
                                                             .create = platform::OpenOptions::Create::ifMissing,
                                                             .followLinks = false,
                                                             .neverWait = true});
  if (!file) return core::fail(file.error());
  if (auto locked = platform::lockExclusive(file->get()); !locked) {
    // Only a would-block result means another holder exists; other lock failures keep their own
    // text, so the user isn't told to stop a provider that may not be running.
    if (!platform::wouldBlock(locked.error())) return core::fail(locked.error());
    return core::fail(core::Error(std::string("Another Tessaryn Provider is already running for this ") +
                                      platform::kAccountName + " (its data folder is " + core::utf8Of(dir) +
                                      "). Use that provider's control panel, or stop it before starting another.",
                                  dataFolderInUse()));
  }
  // Moved out, not closed: closing the descriptor here would release the lock just taken.
  return std::move(*file);
}

}  // namespace provider
