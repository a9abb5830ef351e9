#include "support/scoped_env.h"

#include <algorithm>
#include <cstdlib>
#include <ranges>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/environment.h"

namespace testsupport {

namespace {

#ifdef _WIN32
// UTF-8 as the UTF-16 of the system's variables, so that a value outside ASCII is set as a user's shell
// would set it, not in the ANSI code page.
std::wstring wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}
#endif

// The C runtime's setters; Windows has its own, which also change what the system hands children.
void setVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_wputenv_s(wide(name).c_str(), wide(value).c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unsetVariable(const std::string& name) {
#ifdef _WIN32
  ::_wputenv_s(wide(name).c_str(), L"");  // an empty value removes the variable there
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace

void ScopedEnv::remember(const std::string& name) {
  if (std::ranges::any_of(saved_, [&](const auto& s) { return s.first == name; })) return;
  saved_.emplace_back(name, platform::environmentVariable(name));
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
