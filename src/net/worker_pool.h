#pragma once

// A set of reusable threads for work that may block for a long time (an HTTP handler, a streamed reply).
//
// Contract: submit() starts the job at once on a parked thread, or on a new thread while fewer than
// `maxThreads` exist; otherwise the job waits until a thread comes free. startNow() never lets a job wait:
// for a job that others wait on (a link's I/O loop), a queued job would be a deadlock. Threads are started
// on demand and kept parked for reuse until the pool is destroyed, so a busy server does not pay a thread
// start per job. Destruction waits until every submitted job has run.
// Errors: submit() returns false when no thread exists and the system refuses to start one; startNow()
// returns false when no thread is parked and none can start (the limit, or the system's refusal). The job
// is then not run. An exception thrown by a job is caught on the pool's thread and dropped: jobs are
// expected to handle their own failures, and no exception may end the process.
// Thread-safety: submit() and startNow() may be called from any thread, also from a job.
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
  bool startNow(std::function<void()> job);
  // How many threads wait for a job at this moment: so many submit() calls take a thread without starting
  // one. A thread parks again only some time after its job returns.
  std::size_t parked();

 private:
  bool place(std::function<void()> job, bool mayWait);
  void run();

  const std::size_t maxThreads_;
  std::mutex mu_;  // guards jobs_, parked_, stopping_ and threads_
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t parked_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// Runs `loop` at once on one of the process's threads for loops that last as long as the object that
// starts them (a WebSocket link's I/O loop, a relay's read-ahead); the object waits for its loop to end
// before it goes. Each thread is kept for the next loop once its loop ends: a provider whose tunnel or
// stage link drops and comes back does not start threads per connection. The pool has no limit (every
// such loop must run at once, and they are few) and is never destroyed, so that a loop still running when
// the process exits does not hold the exit up.
// Errors: throws std::system_error when no thread is free and none can start, as starting a thread of the
// loop's own would. A loop that throws ends the process, as on a thread of its own: the pool would drop
// the exception, and leave its owner waiting for ever for a loop that is gone.
void startLoop(std::function<void()> loop);

}  // namespace net
