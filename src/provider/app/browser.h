#pragma once

#include <string>

namespace provider {

// Opens the control panel in the default browser, unless TESSARYN_NO_BROWSER is exactly "1".
void openBrowser(const std::string& url);

}  // namespace provider
