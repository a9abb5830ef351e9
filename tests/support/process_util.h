#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/fd.h"

namespace testsupport {

// Everything readable from `fd` until end of file.
std::string readAll(platform::UniqueFd fd);
// The first line from `fd`, without its line feed.
std::string readLine(const platform::UniqueFd& fd);

// Whether process `pid` has ended (gone, or a zombie waiting for its parent) within `within`.
bool processGone(pid_t pid, std::chrono::milliseconds within);

}  // namespace testsupport
