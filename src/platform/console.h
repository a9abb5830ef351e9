#pragma once

// The console the provider prints to.
//
// Contract: after useUTF8Console() the console shows the program's UTF-8 output as written (the banner
// has a dash outside ASCII). Linux terminals already do; on Windows the console's output code page is
// set to UTF-8. Best effort: nothing is reported.
// Thread-safety: call once, early, before other threads print.

namespace platform {

void useUTF8Console();

}  // namespace platform
