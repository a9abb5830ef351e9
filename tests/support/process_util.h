#pragma once

// Reading a child process's output and watching it end, for tests that start programs. Reads block
// the calling thread; nothing here is shared between threads.

#include <chrono>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/process.h"

namespace testsupport {

// Everything readable from `fd` until end of file.
std::string readAll(platform::UniqueFd fd);
// The next line from `fd` (a pipe, or on POSIX systems also a socket), without its line feed. Nothing
// when `timeout` passes first, or when the stream ends before any byte of a line; a last line without a
// line feed is returned.
std::optional<std::string> readLine(platform::NativeHandle fd, std::chrono::milliseconds timeout);
// The next line from `fd`, waiting as long as it takes; the empty text at the end of the stream.
std::string readLine(const platform::UniqueFd& fd);

#ifndef _WIN32
// A process that runs `script` with /bin/sh -c.
platform::ProcessSpec shellScript(const std::string& script);
// Whether process `pid` has ended (gone, or a zombie waiting for its parent) within `within`. POSIX
// systems only: it looks the number up in /proc.
bool processGone(platform::ProcessId pid, std::chrono::milliseconds within);
#endif

}  // namespace testsupport
