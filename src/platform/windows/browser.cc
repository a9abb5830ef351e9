#include "platform/browser.h"

#include "platform/process.h"
#include "platform/windows/win.h"

namespace platform {

namespace {

// rundll32 from the system folder, never from the current folder or PATH.
std::filesystem::path rundll32() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(dir, n)) / L"rundll32.exe";
}

}  // namespace

void openURL(const std::string& url) {
  ProcessSpec spec;
  spec.program = rundll32();
  if (spec.program.empty()) return;
  spec.args = {"url.dll,FileProtocolHandler", url};
  (void)runProcess(core::Context::background(), spec);
}

}  // namespace platform
