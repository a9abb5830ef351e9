#include "platform/console.h"

namespace platform {

// Terminals take the program's bytes as they are.
void useUTF8Console() {}

}  // namespace platform
