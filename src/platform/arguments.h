#pragma once

// The program's command line as the UTF-8 text the rest of the program works in.
//
// Contract: the arguments after the program name, in order, as UTF-8. On Windows the `argv` that main()
// receives is in the ANSI code page, which cannot hold every name (a folder "C:\Users\José" may arrive
// mangled), so there the arguments are read again from the system's UTF-16 command line and split by its
// own rules (CommandLineToArgvW); `argc`/`argv` are used only if that fails. Elsewhere they are `argv` as
// given, bytes unchanged. Errors: none.
// Thread-safety: safe from any thread; it only reads the process's command line.

#include <string>
#include <vector>

namespace platform {

std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace platform
