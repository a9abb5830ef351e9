/*
 * Sets the variable from dir_, which is already constructed when the body runs.
 */
#include "support/key_home.h"

namespace testsupport {

KeyHome::KeyHome() { env_.set("XDG_CONFIG_HOME", dir_.path().string()); }

}  // namespace testsupport
