#include "platform/containment.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

const core::Error& jobClosed() {
  static const core::Error err("the process cleanup job is closed");
  return err;
}

namespace {

struct StartRequest {
  ProcessSpec spec;
  std::optional<core::Result<std::unique_ptr<Process>>> result;
};

// The job's thread: it starts each contained child's guard, so each guard's parent-death signal is tied
// to this thread's life.
class Job {
 public:
  Job() : thread_([this](std::stop_token stop) { run(stop); }) {}

  ~Job() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }

  core::Result<std::unique_ptr<Process>> start(ProcessSpec spec) {
    spec.contained = true;
    StartRequest req{std::move(spec), std::nullopt};
    std::unique_lock lock(mu_);
    if (closed_) return core::fail(jobClosed());
    queue_.push_back(&req);
    cv_.notify_all();
    cv_.wait(lock, [&] { return req.result.has_value(); });
    return std::move(*req.result);
  }

 private:
  void run(std::stop_token stop) {
    // A guard is born with its starter's signal mask: all blocked, so no signal reaches it before it has
    // taken over the ones it handles (nor runs a handler of the provider's).
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || stop.stop_requested(); });
      while (!queue_.empty()) {
        StartRequest* req = queue_.front();
        queue_.pop_front();
        lock.unlock();
        auto result = startProcess(req->spec);
        lock.lock();
        req->result.emplace(std::move(result));
      }
      cv_.notify_all();
      if (stop.stop_requested()) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StartRequest*> queue_;
  bool closed_ = false;
  std::jthread thread_;
};

std::mutex jobMu;
std::shared_ptr<Job> theJob;

}  // namespace

core::Result<std::function<void()>> protectChildren() {
  std::lock_guard lock(jobMu);
  if (theJob) return core::fail("the process cleanup job already exists");
  theJob = std::make_shared<Job>();
  return std::function<void()>([] {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(jobMu);
      job = std::move(theJob);
    }
    // The last reference ends the job's thread, and with it every child it started.
  });
}

core::Result<std::unique_ptr<Process>> protectCommand(ProcessSpec spec) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(jobMu);
    job = theJob;
  }
  core::Result<std::unique_ptr<Process>> proc = core::fail(jobClosed());
  if (job) proc = job->start(std::move(spec));
  if (!proc && proc.error().is(jobClosed())) return core::fail(core::wrap("Cannot protect model process: ", proc.error()));
  return proc;
}

}  // namespace platform
