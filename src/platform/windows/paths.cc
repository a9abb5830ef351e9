#include "platform/paths.h"

#include "platform/system_error.h"
#include "platform/windows/win.h"
// After the Windows headers, which it needs.
#include <shlobj.h>

namespace platform {

namespace {

// %LOCALAPPDATA% as the environment gives it (so that a test or a portable setup can point it
// elsewhere), else the known folder itself.
core::Result<std::filesystem::path> localAppData() {
  if (DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0); n > 1) {
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), n));
    std::filesystem::path dir(value);
    if (dir.is_absolute()) return dir;
  }
  PWSTR known = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known) != S_OK) {
    CoTaskMemFree(known);
    return core::fail("neither %LOCALAPPDATA% nor the local application-data folder is defined");
  }
  std::filesystem::path dir(known);
  CoTaskMemFree(known);
  return dir;
}

}  // namespace

core::Result<std::filesystem::path> userCacheDir() { return localAppData(); }

core::Result<std::filesystem::path> currentProgram() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return core::fail(lastSystemError("GetModuleFileName"));
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

core::Result<void> createPrivateDirs(const std::filesystem::path& dir) {
  // Folders below the user's profile inherit its access list, which admits only the user (and the
  // system and administrators); nothing stricter is set here.
  std::filesystem::path partial;
  for (const auto& part : dir.lexically_normal()) {
    partial /= part;
    if (partial == partial.root_path() || partial == partial.root_name()) continue;
    if (!CreateDirectoryW(partial.c_str(), nullptr)) {
      DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) {
        return core::fail(systemError("mkdir " + partial.string(), windows::codeFromWin32(err)));
      }
    }
  }
  DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return core::fail(lastSystemError("stat " + dir.string()));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return core::fail("mkdir " + dir.string() + ": not a directory");
  return {};
}

}  // namespace platform
