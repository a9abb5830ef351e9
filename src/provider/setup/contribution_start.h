#pragma once

// What every contribution mode does before it serves: load or create the provider identity for the payout
// address, show the payout and the mode, make sure the runtime (and, for the modes that prove the GPU with
// the test model, that model) is installed and the GPUs detected, and choose the device.
//
// Errors: the identity's errors, the installation's and detection's, and the device choice's ("… GPU …"
// sentences for the user); the context's error when Stop came first. Thread-safe for distinct boards.

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "provider/coordinator/identity.h"
#include "provider/status/mode.h"
#include "provider/status/status.h"
#include "provider/status/status_board.h"

namespace provider {

struct ContributionStart {
  Identity id;
  Device gpu;
};

// `requested` is the device the user chose; empty for the first one that qualifies. The shared mode
// needs only the runtime; the other two also install the test model. The individual mode needs 3 GiB of
// free GPU memory; the others accept any valid reading.
core::Result<ContributionStart> prepareContribution(const core::Context& ctx, StatusBoard& board, Mode mode,
                                                    const std::string& payout, const std::string& requested);

}  // namespace provider
