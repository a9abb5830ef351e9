// What every system's secret protection shares; the protection itself is each system's own (posix/,
// windows/).
#include "platform/secret.h"

namespace platform {

const core::Error& secretKeyUnusable() {
  static const core::Error err("the identity key must not be used");
  return err;
}

}  // namespace platform
