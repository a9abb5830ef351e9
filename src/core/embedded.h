#pragma once

// Access to the files compiled into the program. Errors: a missing name is nothing, not an error.
// Thread-safety: the table is immutable; safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// The files compiled into this program (the control panel page under "ui/", the release data at the top
// level), by name. Each program links exactly one generated table.
const std::map<std::string, std::string_view, std::less<>>& embeddedFiles();

inline std::optional<std::string_view> embeddedFile(std::string_view name) {
  const auto& files = embeddedFiles();
  auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

}  // namespace core
