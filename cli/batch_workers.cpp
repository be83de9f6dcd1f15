// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_workers.h"

#include <pthread.h>
#include <sched.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

namespace tarvik::cli {
namespace {

std::vector<std::shared_ptr<TCancelToken>> MakeTokens(std::size_t n) {
  std::vector<std::shared_ptr<TCancelToken>> tokens;
  tokens.reserve(n);
  for (std::size_t i = 0; i < n; ++i) tokens.push_back(std::make_shared<TCancelToken>());
  return tokens;
}

// The slots whose threads slot `slot` starts: slot 0 (the caller, which
// should get to its own work soonest) slot 1, and slot i >= 1 slots 2i
// and 2i + 1, so that each thread is at most log2(n) starts from the
// caller.
std::array<std::size_t, 2> Children(std::size_t slot) {
  if (slot == 0) return {1, 0};
  return {2 * slot, 2 * slot + 1};
}

// The slots of the subtree under `slot` (itself included) of n: the slots
// that are never started when its thread cannot be.
std::size_t Subtree(std::size_t slot, std::size_t n) {
  if (slot >= n) return 0;
  std::size_t count = 1;
  for (const std::size_t child : Children(slot))
    if (child > slot) count += Subtree(child, n);
  return count;
}

// A worker's stack.  An exchange needs a few tens of KiB (TLS and name
// lookups the most); with glibc's default of 8 MiB, more than four
// threads' stacks overflow its cache of freed stacks (40 MiB), so that
// each further join unmaps one, a TLB shootdown on every core the process
// ran on.
constexpr std::size_t kStackBytes = 1024 * 1024;

// A thread of its own stack size, joined by its owner.
class TWorkerThread {
 public:
  TWorkerThread() = default;
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;
  ~TWorkerThread() { Join(); }

  // Throws std::system_error when the thread cannot be made.
  void Start(std::function<void()> run) {
    run_ = std::move(run);
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error == 0) {
      pthread_attr_setstacksize(&attr, kStackBytes);
      error = pthread_create(&thread_, &attr, &TWorkerThread::Main, this);
      pthread_attr_destroy(&attr);
    }
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start a worker thread");
    started_ = true;
  }
  void Join() {
    if (started_) pthread_join(thread_, nullptr);
    started_ = false;
  }

 private:
  static void* Main(void* self) noexcept {  // what escapes the work ends the program, as with std::thread
    static_cast<TWorkerThread*>(self)->run_();
    return nullptr;
  }

  std::function<void()> run_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace

TWorkerPool::TWorkerPool(std::size_t workers) : tokens_(MakeTokens(workers)) {}

void TWorkerPool::Run(
    const std::function<void(std::size_t, const std::shared_ptr<TCancelToken>&)>& work) {
  const std::size_t n = tokens_.size();
  if (n == 0) return;
  // Slot i's thread, made by the thread of slot i / 2 (see Children);
  // each is written once, by its maker, before `accounted` counts it.
  std::vector<TWorkerThread> threads(n);
  std::mutex mutex;
  std::condition_variable accountedCv;
  std::size_t accounted = 1;  // slots whose thread is made or never will be; slot 0 is this one
  std::exception_ptr failure;

  std::function<void(std::size_t)> body = [&](std::size_t slot) {
    for (const std::size_t child : Children(slot)) {
      if (child <= slot || child >= n) break;
      std::size_t count = 1;
      try {
        threads[child].Start([&body, child] { body(child); });
      } catch (...) {
        count = Subtree(child, n);
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
      std::lock_guard lock(mutex);
      accounted += count;
      if (accounted == n) accountedCv.notify_one();
    }
    // A new thread is often queued on its maker's core, where it waits
    // until the maker sleeps (in its exchange, half a millisecond later):
    // the maker lets it go first.
    if (Children(slot)[0] > slot && Children(slot)[0] < n) sched_yield();
    work(slot, tokens_[slot]);
  };

  // Joined however the caller's own slot ends, once every thread that is
  // to be made has been.
  struct TJoin {
    std::vector<TWorkerThread>& Threads;
    std::mutex& Mutex;
    std::condition_variable& Accounted;
    const std::size_t& Count;
    std::size_t N;
    ~TJoin() {
      {
        std::unique_lock lock(Mutex);
        Accounted.wait(lock, [&] { return Count == N; });
      }
      for (TWorkerThread& t : Threads) t.Join();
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
