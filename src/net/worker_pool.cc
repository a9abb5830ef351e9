#include "net/worker_pool.h"

#include <limits>
#include <system_error>

namespace net {

WorkerPool::WorkerPool(std::size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // The threads join here: each runs what is still queued, then ends.
}

bool WorkerPool::submit(std::function<void()> job) { return place(std::move(job), true); }

bool WorkerPool::startNow(std::function<void()> job) { return place(std::move(job), false); }

std::size_t WorkerPool::parked() {
  std::lock_guard lock(mu_);
  return parked_;
}

bool WorkerPool::place(std::function<void()> job, bool mayWait) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  // A parked thread that has not yet taken a job is spoken for by the jobs queued before this one.
  if (parked_ >= jobs_.size()) {
    lock.unlock();
    ready_.notify_one();
    return true;
  }
  if (threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      // Out of threads for now: a running thread takes the job once it is free.
    }
  }
  if (mayWait && !threads_.empty()) return true;
  jobs_.pop_back();
  return false;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++parked_;
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --parked_;
    if (jobs_.empty()) return;  // stopping, with nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; this only keeps the thread, and the process, alive.
    }
    job = nullptr;
    lock.lock();
  }
}

void startLoop(std::function<void()> loop) {
  static WorkerPool& pool = *new WorkerPool(std::numeric_limits<std::size_t>::max());
  if (!pool.startNow([loop = std::move(loop)]() noexcept { loop(); })) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "cannot start a thread for a loop");
  }
}

}  // namespace net
