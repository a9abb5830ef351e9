#include "platform/environment.h"

#include "platform/windows/win.h"

namespace platform {

std::vector<std::string> processEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* e = block; *e != L'\0';) {
    std::wstring_view entry(e);
    entries.push_back(windows::narrow(entry));
    e += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const std::wstring wideName = windows::widen(name);
  // The size with the terminator, or 0 with ERROR_ENVVAR_NOT_FOUND; a value that grows between the two
  // calls is read again.
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return windows::narrow(value);
    }
    value.resize(n);
  }
}

}  // namespace platform
