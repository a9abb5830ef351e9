#pragma once

namespace provider {

// The provider's whole life: start-up, serving the control panel, and shutdown on interrupt.
int runProvider();

}  // namespace provider
