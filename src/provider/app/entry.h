#pragma once

namespace provider {

// The provider's whole life: the command line, start-up, serving the control panel, and shutdown on
// interrupt. Returns the process's exit status: 0 after serving (or --help/--version), 2 for a wrong
// command line, 1 when a user-supplied llama.cpp folder is refused.
int runProvider(int argc, char** argv);

}  // namespace provider
