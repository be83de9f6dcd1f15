// SPDX-License-Identifier: Apache-2.0
// The demo gateway's workers: cpp-httplib hands each accepted connection to
// a task queue, and its own pool has a fixed, small number of threads (one
// per core), so a few dozen connections that send slowly, or hundreds that
// send half a request and wait, took every worker and left a valid request
// waiting for minutes.  This pool starts a worker for a connection whenever
// none is idle, up to a large maximum, and keeps the workers for the
// connections that follow; only beyond the maximum do connections wait in
// line.  Idle workers cost a thread each and nothing else.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik::demo {

class TWorkerPool {
 public:
  explicit TWorkerPool(std::size_t maxWorkers);
  // Shuts down.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  void Enqueue(std::function<void()> task);
  // Queues the task only when a worker is idle to take it at once (none
  // is started for it); false: not queued.
  bool EnqueueIfIdle(std::function<void()>& task);
  // Lets the workers finish every task queued, then joins them.  No task
  // may be queued after it.
  void Shutdown();

  // Workers started so far.
  std::size_t Workers() const;

 private:
  void Work();

  const std::size_t max_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace tarvik::demo
