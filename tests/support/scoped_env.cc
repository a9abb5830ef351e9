#include "support/scoped_env.h"

#include <algorithm>
#include <cstdlib>
#include <ranges>

namespace testsupport {

namespace {

// The C runtime's setters; Windows has its own, which also change what the system hands children.
void setVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unsetVariable(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), "");  // an empty value removes the variable there
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace

void ScopedEnv::remember(const std::string& name) {
  if (std::ranges::any_of(saved_, [&](const auto& s) { return s.first == name; })) return;
  const char* value = std::getenv(name.c_str());
  saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  setVariable(name, value);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  unsetVariable(name);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : std::views::reverse(saved_)) {
    if (value) setVariable(name, *value);
    else unsetVariable(name);
  }
}

}  // namespace testsupport
