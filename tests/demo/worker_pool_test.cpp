// SPDX-License-Identifier: Apache-2.0
// The demo gateway's worker pool: a worker for each task while none is
// idle, the maximum kept, and every task queued run before shutdown ends.
#include "demo-gateway/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace
}  // namespace tarvik::demo
