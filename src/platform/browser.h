#pragma once

// Opening a local page in the user's browser (the provider's forwarding page to its control panel).
//
// Contract: best effort; nothing is reported, as the panel's address is also shown for the user to open.
// Only the page's path reaches the launcher's command line, so what the page holds stays in the file.
// Thread-safety: safe from any thread; each call starts its own launcher.

#include <filesystem>

namespace platform {

// Opens the local file `page` (an .html file) with the desktop's default handler and waits for the
// launcher; errors are ignored.
void openInBrowser(const std::filesystem::path& page);

}  // namespace platform
