#include "weightcache/store_queue.h"

#include <new>
#include <system_error>
#include <utility>

#include "net/worker_pool.h"

namespace weightcache {

StoreQueue::Held::Held(StoreQueue* queue, Entry entry)
    : queue_(queue), entry_(std::move(entry)), buffer_(static_cast<std::size_t>(entry_.Size)) {}

StoreQueue::Held::Held(Held&& o) noexcept
    : queue_(std::exchange(o.queue_, nullptr)),
      entry_(std::move(o.entry_)),
      buffer_(std::move(o.buffer_)) {}

StoreQueue::Held::~Held() {
  if (queue_ == nullptr) return;
  buffer_ = {};
  queue_->giveUp();
}

StoreQueue::StoreQueue(StoreFn store, std::size_t maxHeld) : store_(std::move(store)), maxHeld_(maxHeld) {}

StoreQueue::~StoreQueue() { close(); }

std::optional<StoreQueue::Held> StoreQueue::reserve(const core::Context& ctx, const Entry& entry) {
  auto wake = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || held_ < maxHeld_ || ctx.done(); });
    if (closed_) {
      ++skipped_;
      return std::nullopt;
    }
    if (ctx.done()) return std::nullopt;
    ++held_;
  }
  // Allocated outside the lock: a close() meanwhile waits only for the running store, not for this.
  try {
    return Held(this, entry);
  } catch (const std::bad_alloc&) {
    // No memory for the copy: the tensor is only forwarded.
    std::lock_guard lock(mu_);
    ++skipped_;
    --held_;
    changed_.notify_all();
    return std::nullopt;
  }
}

void StoreQueue::giveUp() {
  std::lock_guard lock(mu_);
  --held_;
  changed_.notify_all();
}

void StoreQueue::submit(Held held) {
  Job job{std::move(held.entry_), std::move(held.buffer_)};
  held.queue_ = nullptr;  // the reservation now belongs to the job
  std::unique_lock lock(mu_);
  if (closed_) {
    ++skipped_;
    --held_;
    changed_.notify_all();
    lock.unlock();
    return;  // the job's buffer goes with it
  }
  jobs_.push_back(std::move(job));
  if (running_) return;
  running_ = true;
  try {
    net::startLoop([this] { run(); });
  } catch (const std::system_error&) {
    // No thread for the store: the relay goes on without it, and the tensor counts as skipped.
    skipped_ += jobs_.size();
    held_ -= jobs_.size();
    jobs_.clear();
    running_ = false;
    changed_.notify_all();
  }
}

void StoreQueue::run() {
  std::unique_lock lock(mu_);
  while (!jobs_.empty()) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    storing_ = job.entry.SHA256;
    lock.unlock();
    bool finished = store_(job.entry, std::string_view(job.buffer.data(), job.buffer.size()), stop_);
    job.buffer = {};
    lock.lock();
    if (!finished) ++skipped_;
    storing_.clear();
    --held_;
    changed_.notify_all();
  }
  running_ = false;
  // Announced under the lock: a close() that saw it may destroy the queue at once.
  changed_.notify_all();
}

void StoreQueue::settle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return jobs_.empty() && !running_; });
}

void StoreQueue::awaitEntry(const Entry& entry) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    if (storing_ == entry.SHA256) return false;
    for (const auto& job : jobs_) {
      if (job.entry.SHA256 == entry.SHA256) return false;
    }
    return true;
  });
}

void StoreQueue::close() {
  std::deque<Job> dropped;
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    stop_ = true;
    dropped.swap(jobs_);
    skipped_ += dropped.size();
    held_ -= dropped.size();
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return !running_; });
  lock.unlock();
}

uint64_t StoreQueue::skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

}  // namespace weightcache
