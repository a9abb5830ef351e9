#include "support/process_cleanup_job.h"

namespace {

// Model servers and RPC servers are started through the process cleanup job, which the provider creates
// at start-up.
const bool registered = testsupport::registerProcessCleanupJob();

}  // namespace
