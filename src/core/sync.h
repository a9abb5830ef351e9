#pragma once

// Go-style coordination primitives built on one mutex each: Channel (bounded queue), Event (one-shot
// signal) and Selector (waiting for the first of several). Every blocking wait also ends with its context.
// Errors: none; a wait that ended early says so in its result. Thread-safety: every member may be called
// from any thread; subscriber callbacks run under the owner's lock and must only notify. A change is
// announced while the lock is still held, so a waiter that saw it may destroy the object at once (an Event
// or a Channel on the waiter's stack): the announcing thread touches nothing of it after unlocking.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace core {

// Wakes one waiter when any of the sources it listens to changes, so that a loop can wait for the first
// of several events (a channel, an event, a context, a time) without polling:
//
//   Selector sel;
//   auto a = sel.listen(ctx); auto b = sel.listen(channel);
//   for (;;) { if (auto v = channel.tryReceive()) ...; if (ctx.done()) ...; sel.waitUntil(next); }
//
// A wake-up that arrives between the checks and the wait is not lost.
class Selector {
 public:
  void notify() {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  // Waits until notified since the last wait returned, or until `deadline`; true when notified.
  bool waitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    bool woken = cv_.wait_until(lock, deadline, [&] { return woken_; });
    woken_ = false;
    return woken;
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }

  [[nodiscard]] Registration listen(const Context& ctx) {
    return ctx.onDone([this] { notify(); });
  }
  template <class Source>
    requires requires(Source& s) { s.subscribe(std::function<void()>()); }
  [[nodiscard]] auto listen(Source& source) {
    return source.subscribe([this] { notify(); });
  }

 private:
  std::mutex mu_;  // guards woken_
  std::condition_variable cv_;
  bool woken_ = false;
};

// Keeps a subscription to a Channel or an Event; destroying it unsubscribes.
template <class Source>
class Subscription {
 public:
  Subscription(Source* source, uint64_t id) : source_(source), id_(id) {}
  Subscription(Subscription&& o) noexcept : source_(std::exchange(o.source_, nullptr)), id_(o.id_) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  Subscription& operator=(Subscription&&) = delete;
  ~Subscription() {
    if (source_ != nullptr) source_->unsubscribe(id_);
  }

 private:
  Source* source_;
  uint64_t id_;
};

// Subscriber callbacks of a Channel or an Event; they run under the owner's lock and must only notify.
class Watchers {
 public:
  uint64_t add(std::function<void()> fn) {
    uint64_t id = next_++;
    fns_.emplace(id, std::move(fn));
    return id;
  }
  void remove(uint64_t id) { fns_.erase(id); }
  void fire() const {
    for (const auto& [id, fn] : fns_) fn();
  }

 private:
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> fns_;
};

// A bounded, closable queue in the manner of a Go channel with a buffer of `capacity` (at least one).
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Puts `v` if there is room and the channel is open; never blocks.
  bool trySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      watchers_.fire();
      cv_.notify_all();
    }
    return true;
  }

  // Waits for room; false when the context ended or the channel was closed first.
  bool send(const Context& ctx, T v) {
    auto reg = ctx.onDone([this] { wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.done(); });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    watchers_.fire();
    cv_.notify_all();
    lock.unlock();
    return true;
  }

  std::optional<T> tryReceive() {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
      cv_.notify_all();
    }
    return v;
  }

  // Waits for an item; nothing when the context ended first or the channel is closed and drained.
  std::optional<T> receive(const Context& ctx) {
    auto reg = ctx.onDone([this] { wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.done(); });
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    cv_.notify_all();
    lock.unlock();
    return v;
  }

  std::optional<T> receive() { return receive(Context::background()); }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      watchers_.fire();
      cv_.notify_all();
    }
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  Subscription<Channel> subscribe(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    return Subscription<Channel>(this, watchers_.add(std::move(fn)));
  }
  void unsubscribe(uint64_t id) {
    std::lock_guard lock(mu_);
    watchers_.remove(id);
  }

 private:
  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_, closed_ and watchers_
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  Watchers watchers_;
};

// A one-shot signal, like a Go channel that is only ever closed: once set it stays set.
class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      if (set_) return;
      set_ = true;
      watchers_.fire();
      cv_.notify_all();
    }
  }
  bool isSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // Waits until set or until `deadline`; true when set.
  bool waitUntil(Clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return set_; });
  }
  bool waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }
  // Waits until set or until the context ends; true when set.
  bool wait(const Context& ctx) const {
    auto reg = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_ || ctx.done(); });
    return set_;
  }

  Subscription<Event> subscribe(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (set_) fn();
    return Subscription<Event>(this, watchers_.add(std::move(fn)));
  }
  void unsubscribe(uint64_t id) {
    std::lock_guard lock(mu_);
    watchers_.remove(id);
  }

 private:
  mutable std::mutex mu_;  // guards set_ and watchers_
  mutable std::condition_variable cv_;
  bool set_ = false;
  Watchers watchers_;
};

}  // namespace core
