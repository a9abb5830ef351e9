#pragma once

// The console interrupt and broken pipes: what the provider does when the user presses Ctrl+C or ends it
// politely, and how writing to a reader that went away is reported.
//
// Contract: catchInterrupts() is called once, early, before other threads start; afterwards SIGINT and
// SIGTERM (or the console's Ctrl+C and close events) no longer end the process but are taken by
// waitInterrupt(). Writes to a departed reader fail with an error instead of ending the process.
// Thread-safety: waitInterrupt() may be called from any one thread; the others are safe anywhere.

namespace platform {

// Catches the console interrupt (SIGINT, and SIGTERM alike) from now on; the signals no longer end the
// process. Call once, early.
void catchInterrupts();

// Blocks until an interrupt arrives (one that arrived earlier and was not yet taken counts).
void waitInterrupt();

// Writing to a pipe or socket whose reader has gone must fail with an error, not end the process.
void ignoreBrokenPipes();
// Whether ignoreBrokenPipes() has run in this process (signal dispositions change only through here).
bool brokenPipesIgnored();

// A library that must not change the whole process writes its pipes with writePipe (io.h) instead.

}  // namespace platform
