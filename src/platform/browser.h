#pragma once

#include <string>

namespace platform {

// Opens `url` with the desktop's default handler and waits for the launcher; errors are ignored.
void openURL(const std::string& url);

}  // namespace platform
