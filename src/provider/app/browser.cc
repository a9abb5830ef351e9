/*
 * Reads the environment on every call, so an unset variable or a value like "0" opens the link.
 */
#include "provider/app/browser.h"

#include <cstdlib>
#include <string_view>

#include "platform/browser.h"

namespace provider {

void openBrowser(const std::string& url) {
  const char* off = std::getenv("TESSARYN_NO_BROWSER");
  if (off != nullptr && std::string_view(off) == "1") return;
  platform::openURL(url);
}

}  // namespace provider
