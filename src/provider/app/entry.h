#pragma once

// The provider's whole life behind main(): the command line (the arguments after the program name, as
// UTF-8: platform/arguments.h), the start-up checks, serving the control panel
// on loopback, and shutdown on interrupt.
//
// Contract: returns 0 for --help and --version, 2 for a wrong command line (its error and the usage go to
// standard error), 1 when a user-supplied llama.cpp folder is refused (before anything listens, so the user
// sees it at once), and 0 after printing why when child-process containment cannot be set up. Malformed
// release data, a data directory or a panel port that cannot be had end the process with status 1, and
// so does a data directory that another provider holds (app/data_folder_lock.h), with a line saying so.
// With the folder held, what an interrupted earlier run left in it is removed (setup/leftovers.h). Once
// serving it does not return: an interrupt stops the running operation (waiting up to 20 s for it), closes
// the server and ends the process with status 0; an operation that ignored Stop is abandoned and its
// children die with it. Call it once, from the main thread.

#include <string>
#include <vector>

namespace provider {

int runProvider(const std::vector<std::string>& args);

}  // namespace provider
