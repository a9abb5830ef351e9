#pragma once

// Opening a web address in the user's browser (the provider's local page).
//
// Contract: best effort; nothing is reported, as the address is also shown for the user to open.
// Thread-safety: safe from any thread; each call starts its own launcher.

#include <string>

namespace platform {

// Opens `url` with the desktop's default handler and waits for the launcher; errors are ignored.
void openURL(const std::string& url);

}  // namespace platform
