/*
 * Takes the arguments from the process's wide command line, falling back to argv when that cannot
 * be split.
 */
#include "platform/arguments.h"

#include "platform/windows/win.h"
// After the Windows headers, which it needs.
#include <shellapi.h>

namespace platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return argc <= 1 ? std::vector<std::string>() : std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(windows::narrow(wide[i]));
  // The array and its strings share one block, freed only after copying.
  LocalFree(wide);
  return args;
}

}  // namespace platform
