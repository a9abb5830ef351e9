#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

// Never destroyed: a context may still be cancelled while the program exits (a server closed by a
// static object's destructor), after function-local statics made earlier are gone.
const Error& canceled() {
  static const Error& err = *new Error("context canceled");
  return err;
}

const Error& deadlineExceeded() {
  static const Error& err = *new Error("context deadline exceeded");
  return err;
}

namespace detail {

struct ContextState {
  std::mutex mu;  // guards every member below
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<Clock::time_point> deadline;

  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Callbacks taken out for running; an unregistration of one of them waits until it returned.
  std::vector<uint64_t> running;
  std::thread::id runner;

  // This context's registration with its parent, released when this context ends.
  Registration parentLink;

  void cancel(const Error& e, const Error& why) {
    std::map<uint64_t, std::function<void()>> toRun;
    Registration link;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      cause = why;
      toRun.swap(callbacks);
      for (auto& [id, fn] : toRun) running.push_back(id);
      runner = std::this_thread::get_id();
      link = std::move(parentLink);
    }
    cv.notify_all();
    for (auto& [id, fn] : toRun) {
      fn();
      std::lock_guard lock(mu);
      running.erase(std::find(running.begin(), running.end(), id));
      cv.notify_all();
    }
    // `link` unregisters from the parent here, outside our lock.
  }

  void unregister(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    if (runner == std::this_thread::get_id()) return;
    cv.wait(lock, [&] { return std::find(running.begin(), running.end(), id) == running.end(); });
  }
};

// One thread serves every deadline: it sleeps until the earliest one and cancels its context.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= pruneAt_) prune();
      earliest = queue_.empty() || when < queue_.front().when;
      queue_.push_back(Entry{when, std::move(state)});
      std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
    }
    // The thread sleeps until the earliest deadline; a later one changes nothing it waits for, and waking
    // it anyway would cost every short call with a time limit a thread switch.
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  // The timer lives in a static and ends while the program exits, so it stops its thread with a flag of
  // its own and a plain condition variable, not a stop token: a stop callback waits through the C++
  // library's shared atomic-wait table, whose first use registers an exit handler, and with the MinGW
  // runtime that registration blocks while exit handlers run (this destructor among them), so the
  // thread and the exiting program could wait for each other for ever.
  DeadlineTimer() : thread_([this] { run(); }) {}
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        continue;
      }
      Entry next = queue_.front();
      if (Clock::now() < next.when) {
        cv_.wait_until(lock, next.when, [&] { return stopping_ || (!queue_.empty() && queue_.front().when < next.when); });
        continue;
      }
      std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
      queue_.pop_back();
      lock.unlock();
      if (auto state = next.state.lock()) state->cancel(deadlineExceeded(), deadlineExceeded());
      lock.lock();
    }
  }

  // Drops the entries of contexts that are gone. A short call with a time limit (a stage request under
  // a 120-second limit) leaves its entry behind, and with it the memory of its context, until the
  // deadline; thousands of calls a second would otherwise hold minutes' worth. Pruning when the queue
  // has doubled since the last time keeps the cost per entry constant.
  void prune() {
    std::erase_if(queue_, [](const Entry& e) { return e.state.expired(); });
    std::make_heap(queue_.begin(), queue_.end(), std::greater<>());
    pruneAt_ = std::max<std::size_t>(kFirstPrune, 2 * queue_.size());
  }

  static constexpr std::size_t kFirstPrune = 256;
  std::mutex mu_;  // guards queue_, pruneAt_ and stopping_
  std::condition_variable cv_;
  std::vector<Entry> queue_;  // a heap, earliest deadline first
  std::size_t pruneAt_ = kFirstPrune;
  bool stopping_ = false;
  std::jthread thread_;  // last: it starts once the members above exist
};

}  // namespace detail

using detail::ContextState;

Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Registration::~Registration() { release(); }

void Registration::release() {
  if (state_ && id_ != 0) state_->unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  // Never destroyed: a thread still running while the process exits (one parked on a channel, say) may
  // take the background context after static destructors have run.
  static const auto& root = *new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
  return Context(root);
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::cause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

bool Context::waitUntil(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  return !state_->cv.wait_until(lock, t, [&] { return state_->done; });
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

Registration Context::onDone(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(callback));
      return Registration(state_, id);
    }
  }
  callback();
  return Registration();
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(canceled(), canceled());
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->cancel(canceled(), cause);
}

struct ContextFactory {
  static ContextAndCancel make(const Context& parent, std::optional<Clock::time_point> deadline) {
    auto state = std::make_shared<ContextState>();
    auto parentDeadline = parent.deadline();
    if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
    state->deadline = deadline;
    std::weak_ptr<ContextState> weak = state;
    // The parent's state outlives this callback (it runs only from the parent's own cancellation), so a
    // plain pointer avoids a reference cycle through the parent's callback table.
    ContextState* parentState = parent.state_.get();
    Registration link = parent.onDone([weak, parentState] {
      auto child = weak.lock();
      if (!child) return;
      std::optional<Error> err, cause;
      {
        std::lock_guard lock(parentState->mu);
        err = parentState->err;
        cause = parentState->cause;
      }
      child->cancel(*err, *cause);
    });
    // From the moment the link exists the parent's cancellation may end this state on another thread,
    // so its `done` is read under its lock, once.
    bool bornDone = false;
    {
      std::lock_guard lock(state->mu);
      bornDone = state->done;
      if (!bornDone) state->parentLink = std::move(link);
    }
    if (deadline && !bornDone) {
      if (*deadline <= Clock::now()) {
        state->cancel(deadlineExceeded(), deadlineExceeded());
      } else {
        detail::DeadlineTimer::instance().add(*deadline, weak);
      }
    }
    return {Context(state), CancelFunc(state)};
  }
};

ContextAndCancel withCancel(const Context& parent) { return ContextFactory::make(parent, std::nullopt); }

ContextAndCancel withDeadline(const Context& parent, Clock::time_point deadline) {
  return ContextFactory::make(parent, deadline);
}

ContextAndCancel withTimeout(const Context& parent, Clock::duration timeout) {
  return ContextFactory::make(parent, Clock::now() + timeout);
}

bool pause(const Context& ctx, Clock::duration d) {
  if (ctx.done()) return false;
  return ctx.waitFor(d);
}

}  // namespace core
