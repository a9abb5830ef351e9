// A disk that refuses data, for tests of what downloads keep and report when writing fails.
//
// Contract: while a FileSizeLimit lives, no write by this process may extend a file beyond `bytes`: the
// write that would cross the limit stores what fits and the next one fails with EFBIG (SIGXFSZ is ignored
// meanwhile, so the failure comes back as an error instead of killing the process). The destructor puts
// the previous limit and the signal's previous disposition back.
// Errors: the constructor fails the current test (ADD_FAILURE) when the limit cannot be set.
// Thread-safety: the limit is the whole process's; use it only while no other part of the test writes
// files it needs, and never in two objects at once (each test of a program runs in a process of its own
// under ctest).
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace testsupport {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit previous_ {};
  struct sigaction previousSignal_ {};
  bool set_ = false;
};

}  // namespace testsupport
