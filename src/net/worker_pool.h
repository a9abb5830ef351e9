#pragma once

// A set of reusable threads for work that may block for a long time (an HTTP handler, a streamed reply).
//
// Contract: submit() starts the job at once on a parked thread, or on a new thread while fewer than
// `maxThreads` exist; otherwise the job waits until a thread comes free. Threads are started on demand and
// kept parked for reuse until the pool is destroyed, so a busy server does not pay a thread start per job.
// Destruction waits until every submitted job has run.
// Errors: submit() returns false when no thread exists and the system refuses to start one; the job is
// then not run. An exception thrown by a job is caught on the pool's thread and dropped: jobs are expected
// to handle their own failures, and no exception may end the process.
// Thread-safety: submit() may be called from any thread, also from a job.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace net {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool submit(std::function<void()> job);

 private:
  void run();

  const std::size_t maxThreads_;
  std::mutex mu_;  // guards jobs_, parked_, stopping_ and threads_
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t parked_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace net
