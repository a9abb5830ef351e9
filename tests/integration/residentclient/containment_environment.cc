#include "support/process_cleanup_job.h"

namespace {

// The stage runtime is started through the process cleanup job, which the provider creates at start-up.
const bool registered = testsupport::registerProcessCleanupJob();

}  // namespace
