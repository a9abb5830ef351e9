/*
 * Makes writes past a chosen size fail by lowering a process-wide limit for the object's lifetime.
 */
#include "support/file_size_limit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGXFSZ, &ignore, &previousSignal_) != 0 || ::getrlimit(RLIMIT_FSIZE, &previous_) != 0) {
    ADD_FAILURE() << "cannot prepare the file size limit: " << std::strerror(errno);
    return;
  }
  struct rlimit limited = previous_;
  // Only the soft limit is lowered: an unprivileged process could not raise the hard one again in
  // the destructor.
  limited.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
    ADD_FAILURE() << "cannot set the file size limit: " << std::strerror(errno);
    ::sigaction(SIGXFSZ, &previousSignal_, nullptr);
    return;
  }
  // Stays false after a failed setup, so the destructor restores nothing.
  set_ = true;
}

FileSizeLimit::~FileSizeLimit() {
  if (!set_) return;
  ::setrlimit(RLIMIT_FSIZE, &previous_);
  ::sigaction(SIGXFSZ, &previousSignal_, nullptr);
}

}  // namespace testsupport
