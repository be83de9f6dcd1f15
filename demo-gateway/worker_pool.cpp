// SPDX-License-Identifier: Apache-2.0
#include "demo-gateway/worker_pool.h"

namespace tarvik::demo {

TWorkerPool::TWorkerPool(std::size_t maxWorkers) : max_(maxWorkers == 0 ? 1 : maxWorkers) {}

TWorkerPool::~TWorkerPool() { Shutdown(); }

void TWorkerPool::Enqueue(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // Idle workers that have not woken yet count for the tasks before this
  // one, so a new worker starts whenever the tasks waiting outnumber them.
  if (tasks_.size() > idle_ && workers_.size() < max_) {
    workers_.emplace_back([this] { Work(); });
  } else {
    wake_.notify_one();
  }
}

bool TWorkerPool::EnqueueIfIdle(std::function<void()>& task) {
  std::lock_guard lock(mutex_);
  if (stop_ || idle_ <= tasks_.size()) return false;
  tasks_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

void TWorkerPool::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  wake_.notify_all();
  // No task is queued after this, so the list of workers no longer changes.
  for (std::thread& worker : workers_) worker.join();
}

std::size_t TWorkerPool::Workers() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void TWorkerPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping, and nothing left to do
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before the next wait
    lock.lock();
  }
}

}  // namespace tarvik::demo
