#pragma once

// Opens the control panel in the user's default browser once the provider listens, so that a start from a
// desktop shortcut needs no copied link. TESSARYN_NO_BROWSER set to exactly "1" turns it off (tests,
// headless machines, the local network). Best effort: a browser that does not open is not reported, since
// the console prints the same link. Thread-safe.

#include <string>

namespace provider {

void openBrowser(const std::string& url);

}  // namespace provider
