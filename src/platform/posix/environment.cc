/*
 * Copies the process's environment into owned strings, whole or for one name; a variable set to
 * nothing comes back as an empty string, unlike an unset one.
 */
#include "platform/environment.h"

#include <cstdlib>

extern char** environ;

namespace platform {

std::vector<std::string> processEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace platform
