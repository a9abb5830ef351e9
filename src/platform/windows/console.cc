/*
 * Sets the console's output code page to UTF-8, leaving input unchanged.
 */
#include "platform/console.h"

#include "platform/windows/win.h"

namespace platform {

void useUTF8Console() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace platform
