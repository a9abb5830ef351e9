#pragma once

// The one crossing between the program's text and file-system paths. All text in the program is UTF-8
// (settings, JSON, logs, child-process arguments), but a std::filesystem::path made from a std::string, and
// path::string(), use the system's narrow code page: on Windows the ANSI code page, which turns "José" into
// "JosÃ©" one way and loses characters the other. These two functions go through char8_t, which the
// standard defines as UTF-8 on every system, so a name reaches the file system and comes back unchanged.
//
// Contract: utf8Of(pathFromUTF8(s)) == s for valid UTF-8. Where paths are byte strings (POSIX) the bytes
// pass unchanged either way, valid UTF-8 or not, so a file name that is not UTF-8 still names its file.
// Where paths are UTF-16 (Windows) a byte that is not part of valid UTF-8, or a lone surrogate in a name
// the system gave, becomes U+FFFD, as the rest of the program repairs text (core/utf8.h).
// Errors: none; neither function throws.
// Thread-safety: pure functions.

#include <filesystem>
#include <string>
#include <string_view>

namespace core {

// The path named by UTF-8 text.
std::filesystem::path pathFromUTF8(std::string_view text);

// The UTF-8 text of a path: for messages, JSON, logs and the arguments of child processes.
std::string utf8Of(const std::filesystem::path& path);

}  // namespace core
