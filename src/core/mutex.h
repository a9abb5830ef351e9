#pragma once

// A std::mutex the thread-safety analysis knows (core/thread_annotations.h), and its scoped lock. Mutex is
// a capability, so members can be GUARDED_BY it; MutexLock holds it from construction to destruction and
// may be released and taken again in between (unlock(), lock()), which the analysis follows.
// A condition variable waits on the lock's native() std::unique_lock; its predicate, a lambda, states
// REQUIRES(the mutex) itself. Errors: none (std::mutex's own on a fault of the system). Thread-safety:
// a Mutex is shared between threads; a MutexLock belongs to the thread that made it.

#include <mutex>

#include "core/thread_annotations.h"

namespace core {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // For std::condition_variable's waits, which release and retake it inside.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace core
