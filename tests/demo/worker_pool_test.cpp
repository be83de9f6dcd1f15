// SPDX-License-Identifier: Apache-2.0
// The demo gateway's worker pool: a worker for each task while none is
// idle, the maximum kept, and every task queued run before shutdown ends.
#include "demo-gateway/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarvik::demo {
namespace {

using namespace std::chrono_literals;

// Tasks that wait until Open().
class TGate {
 public:
  void Pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitForWaiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(DemoWorkerPool, StartsAWorkerPerBusyTaskUpToTheMaximum) {
  TGate gate;
  std::atomic<int> done = 0;
  TWorkerPool pool(3);
  for (int i = 0; i < 5; ++i) {
    pool.Enqueue([&] {
      gate.Pass();
      ++done;
    });
  }
  ASSERT_TRUE(gate.WaitForWaiting(3));
  EXPECT_EQ(pool.Workers(), 3u);  // the other two wait in line
  gate.Open();
  pool.Shutdown();  // runs what is queued before it returns
  EXPECT_EQ(done, 5);
  EXPECT_EQ(pool.Workers(), 3u);
}

// A connection whose head has not come is offered to an idle worker only:
// none is started for it, and a busy one does not take it.
TEST(DemoWorkerPool, AnIdleWorkerOnlyTakesATaskIfIdle) {
  TWorkerPool pool(4);
  bool ran = false;
  std::function<void()> later = [&] { ran = true; };
  EXPECT_FALSE(pool.EnqueueIfIdle(later));
  EXPECT_EQ(pool.Workers(), 0u);
  EXPECT_TRUE(later) << "a task not taken stays the caller's";

  pool.Enqueue([] {});  // starts one worker, idle once the task is done
  TGate gate;
  std::function<void()> busy = [&] { gate.Pass(); };
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!pool.EnqueueIfIdle(busy) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(gate.WaitForWaiting(1));
  EXPECT_FALSE(pool.EnqueueIfIdle(later)) << "the one worker is busy";
  EXPECT_EQ(pool.Workers(), 1u);
  gate.Open();
  pool.Shutdown();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarvik::demo
