/*
 * Filters "NAME=value" entries by upper-cased name: keepNamed supplies a list lookup as the test,
 * and filterEnvironment copies accepted entries whole, in their original spelling.
 */
#include "platform/environment.h"

#include <algorithm>
#include <cctype>

namespace platform {

std::string environmentName(std::string_view entry) {
  std::string name(entry.substr(0, entry.find('=')));
  // The cast matters: UTF-8 bytes above 127 may be negative as char, which toupper does not
  // accept.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::vector<std::string> filterEnvironment(const std::vector<std::string>& entries,
                                           const std::function<bool(std::string_view upperName)>& keep) {
  std::vector<std::string> kept;
  for (const auto& entry : entries) {
    if (keep(environmentName(entry))) kept.push_back(entry);
  }
  return kept;
}

// A lower-case name in the list matches nothing, since "Path=x" is looked up as "PATH".
std::vector<std::string> keepNamed(const std::vector<std::string>& entries, std::span<const std::string_view> names) {
  return filterEnvironment(entries, [names](std::string_view name) { return std::ranges::find(names, name) != names.end(); });
}

}  // namespace platform
