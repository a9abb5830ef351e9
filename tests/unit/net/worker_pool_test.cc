#include "net/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/sync.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it, counting who arrived.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  int peak = 0;
  std::set<std::thread::id> threads;

  void pass() {
    std::unique_lock lock(mu);
    threads.insert(std::this_thread::get_id());
    ++waiting;
    peak = std::max(peak, waiting);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --waiting;
  }
  bool waitForWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Jobs beyond the thread limit wait for a free thread instead of starting more; every job runs, and
// destruction waits for all of them.
TEST(WorkerPool, RunsEveryJobOnAtMostMaxThreads) {
  struct Case {
    std::size_t maxThreads;
    int jobs;
    int expectedPeak;
  } cases[] = {
      {1, 3, 1},
      {2, 5, 2},
      {4, 3, 3},
      {0, 2, 1},  // zero means one thread, never none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxThreads << " threads, " << c.jobs << " jobs");
    Gate gate;
    std::atomic<int> finished{0};
    {
      WorkerPool pool(c.maxThreads);
      for (int i = 0; i < c.jobs; ++i) {
        ASSERT_TRUE(pool.submit([&] {
          gate.pass();
          ++finished;
        }));
      }
      ASSERT_TRUE(gate.waitForWaiting(c.expectedPeak));
      std::this_thread::sleep_for(20ms);  // room for a wrongly started extra thread to show up
      gate.release();
    }
    EXPECT_EQ(finished.load(), c.jobs);
    EXPECT_EQ(gate.peak, c.expectedPeak);
    EXPECT_LE(gate.threads.size(), std::max<std::size_t>(c.maxThreads, 1));
  }
}

// A parked thread is reused: sequential jobs do not each start a thread.
TEST(WorkerPool, ReusesParkedThreads) {
  WorkerPool pool(8);
  std::set<std::thread::id> seen;
  for (int i = 0; i < 5; ++i) {
    core::Event done;
    ASSERT_TRUE(pool.submit([&] {
      seen.insert(std::this_thread::get_id());
      done.set();
    }));
    ASSERT_TRUE(done.waitFor(5s));
    // The thread parks only after its job has returned; the next job may reuse it once it has.
    for (auto end = std::chrono::steady_clock::now() + 5s; pool.parked() == 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::yield();
    }
    ASSERT_EQ(pool.parked(), 1u);
  }
  EXPECT_EQ(seen.size(), 1u);
}

// A throwing job neither ends the process nor loses its thread; a job may submit another.
TEST(WorkerPool, SurvivesThrowingJobsAndAcceptsJobsFromJobs) {
  WorkerPool pool(1);
  core::Event inner;
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("a job's own failure"); }));
  ASSERT_TRUE(pool.submit([&] { EXPECT_TRUE(pool.submit([&] { inner.set(); })); }));
  EXPECT_TRUE(inner.waitFor(5s));
}

// startNow() runs a job at once or refuses it: a loop that others wait on must never sit in the queue
// behind a job that does not end. A thread that comes free takes the next startNow() again.
TEST(WorkerPool, StartNowRefusesRatherThanQueues) {
  WorkerPool pool(1);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.startNow([&] {
    gate.pass();
    ++ran;
  }));
  ASSERT_TRUE(gate.waitForWaiting(1));
  EXPECT_FALSE(pool.startNow([&] { ran += 100; }));
  gate.release();

  core::Event again;
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    started = pool.startNow([&] { again.set(); });
    if (!started) std::this_thread::sleep_for(10ms);  // the first job's thread is still on its way back
  }
  ASSERT_TRUE(started);
  EXPECT_TRUE(again.waitFor(5s));
  EXPECT_EQ(ran.load(), 1);  // the refused job never ran, not even later
}

}  // namespace
}  // namespace net
