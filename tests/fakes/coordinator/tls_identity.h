#pragma once

#include "core/error.h"
#include "fakes/coordinator/transport.h"

namespace fakes {

// A fresh self-signed certificate for 127.0.0.1, ::1 and localhost (P-256, SHA-256), made in memory for
// the fake's https listener. Clients trust it only when given its PEM as their CA.
core::Result<TlsIdentity> selfSignedIdentity();

}  // namespace fakes
