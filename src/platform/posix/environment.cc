#include "platform/environment.h"

extern char** environ;

namespace platform {

std::vector<std::string> processEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

}  // namespace platform
