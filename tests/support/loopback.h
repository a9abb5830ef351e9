#pragma once

#include "platform/fd.h"

namespace testsupport {

// A connected TCP pair over the loopback interface: `near` dialled, `far` accepted. Throws when the
// system refuses one.
struct LoopbackPair {
  platform::UniqueFd near, far;
};
LoopbackPair loopbackPair();

}  // namespace testsupport
