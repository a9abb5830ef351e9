#pragma once

// The process cleanup job for test programs whose tests start children the way the provider does
// (model servers, device listings, stage runtimes): the provider creates the job before anything else
// and closes it when it ends, and such tests must run inside it too.
//
// registerProcessCleanupJob adds a GoogleTest environment that creates the job before the first test of
// the program and closes it (ending every contained child still running) after the last. It returns
// true, so that a test folder registers it once from a namespace-scope constant:
//   const bool registered = testsupport::registerProcessCleanupJob();
// Call it during static initialisation only (GoogleTest's environment list is not thread-safe).

namespace testsupport {

bool registerProcessCleanupJob();

}  // namespace testsupport
