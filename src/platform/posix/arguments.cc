/*
 * Copies the arguments after argv[0]; an argc of 0 or 1 gives none.
 */
#include "platform/arguments.h"

namespace platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace platform
