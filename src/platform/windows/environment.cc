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

}  // namespace platform
