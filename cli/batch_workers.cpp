// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_workers.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tarvik::cli {
namespace {

std::vector<std::shared_ptr<TCancelToken>> MakeTokens(std::size_t n) {
  std::vector<std::shared_ptr<TCancelToken>> tokens;
  tokens.reserve(n);
  for (std::size_t i = 0; i < n; ++i) tokens.push_back(std::make_shared<TCancelToken>());
  return tokens;
}

// The slots of the subtree under `slot` (itself included) of n: the slots
// that are never started when its thread cannot be.
std::size_t Subtree(std::size_t slot, std::size_t n) {
  if (slot >= n) return 0;
  return 1 + Subtree(2 * slot + 1, n) + Subtree(2 * slot + 2, n);
}

}  // namespace

TWorkerPool::TWorkerPool(std::size_t workers) : tokens_(MakeTokens(workers)) {}

void TWorkerPool::Run(
    const std::function<void(std::size_t, const std::shared_ptr<TCancelToken>&)>& work) {
  const std::size_t n = tokens_.size();
  if (n == 0) return;
  // Slot i's thread, made by the thread of slot (i - 1) / 2; each slot is
  // written once, by its maker, before `accounted` counts it.
  std::vector<std::thread> threads(n);
  std::mutex mutex;
  std::condition_variable accountedCv;
  std::size_t accounted = 1;  // slots whose thread is made or never will be; slot 0 is this one
  std::exception_ptr failure;

  std::function<void(std::size_t)> body = [&](std::size_t slot) {
    for (const std::size_t child : {2 * slot + 1, 2 * slot + 2}) {
      if (child >= n) break;
      std::size_t count = 1;
      try {
        threads[child] = std::thread([&body, child] { body(child); });
      } catch (...) {
        count = Subtree(child, n);
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
      std::lock_guard lock(mutex);
      accounted += count;
      if (accounted == n) accountedCv.notify_one();
    }
    work(slot, tokens_[slot]);
  };

  // Joined however the caller's own slot ends, once every thread that is
  // to be made has been.
  struct TJoin {
    std::vector<std::thread>& Threads;
    std::mutex& Mutex;
    std::condition_variable& Accounted;
    const std::size_t& Count;
    std::size_t N;
    ~TJoin() {
      {
        std::unique_lock lock(Mutex);
        Accounted.wait(lock, [&] { return Count == N; });
      }
      for (std::thread& t : Threads)
        if (t.joinable()) t.join();
    }
  };
  {
    TJoin join{threads, mutex, accountedCv, accounted, n};
    body(0);
  }
  if (failure) std::rethrow_exception(failure);
}

void TWorkerPool::CancelAll() const {
  for (const auto& token : tokens_) token->Cancel();
}

}  // namespace tarvik::cli
