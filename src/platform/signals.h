#pragma once

namespace platform {

// Catches the console interrupt (SIGINT, and SIGTERM alike) from now on; the signals no longer end the
// process. Call once, early.
void catchInterrupts();

// Blocks until an interrupt arrives (one that arrived earlier and was not yet taken counts).
void waitInterrupt();

}  // namespace platform

namespace platform {

// Writing to a pipe or socket whose reader has gone must fail with an error, not end the process.
void ignoreBrokenPipes();

}  // namespace platform
