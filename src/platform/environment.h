#pragma once

// The provider's own environment and the filtering of what a child process is given of it.
//
// Contract: entries are "NAME=value" strings. Names compare case-insensitively (they do on Windows, and
// the filters must hold for either spelling): filters see the name upper-cased; an entry without "=" is
// its own name. The order of kept entries is the order given.
// Variables are read as UTF-8 on every system: on Windows from the system's UTF-16 block, where the C
// runtime's getenv would give the ANSI code page and mangle a folder such as "C:\Users\José".
// Thread-safety: processEnvironment() and environmentVariable() read the process environment, which must not be changed by another
// thread meanwhile (the provider never changes it after start); filterEnvironment is pure.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A copy of the provider's own environment.
std::vector<std::string> processEnvironment();

// The value of the variable `name`; none when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);

// The upper-cased name of an entry.
std::string environmentName(std::string_view entry);

// The entries whose upper-cased name `keep` accepts.
std::vector<std::string> filterEnvironment(const std::vector<std::string>& entries,
                                           const std::function<bool(std::string_view upperName)>& keep);

// The entries named in `names` (given upper-case).
std::vector<std::string> keepNamed(const std::vector<std::string>& entries, std::span<const std::string_view> names);

}  // namespace platform
