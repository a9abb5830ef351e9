#include "platform/browser.h"

#include "core/path_text.h"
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

void openInBrowser(const std::filesystem::path& page) {
  ProcessSpec spec;
  spec.program = rundll32();
  if (spec.program.empty()) return;
  // The handler opens a file with the program registered for its type: the browser, for an .html page.
  spec.args = {"url.dll,FileProtocolHandler", core::utf8Of(page)};
  (void)runProcess(core::Context::background(), spec);
}

}  // namespace platform
