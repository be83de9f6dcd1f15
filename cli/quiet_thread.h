// SPDX-License-Identifier: Apache-2.0
// A helper thread of a batch run that never runs a signal handler: it is
// made with every signal blocked and keeps them so, whatever the mask of
// the thread that makes it (the run's stop handler belongs to the caller's
// thread); and work cut into parts for such threads.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <exception>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tarvik::cli {

// Throws std::system_error when the thread cannot be made.
template <class F>
std::thread StartQuietThread(F&& run) {
  sigset_t all, mask;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &mask);
  struct TRestore {
    sigset_t Mask;
    ~TRestore() { pthread_sigmask(SIG_SETMASK, &Mask, nullptr); }
  } restore{mask};
  return std::thread(std::forward<F>(run));
}

// How many parts ForEachPart cuts `count` items into: as many as the
// processors this process may run on, up to four, none of fewer than
// `least` items; one below twice that.
inline std::size_t PartsFor(std::size_t count, std::size_t least) {
  constexpr std::size_t kMostParts = 4;
  cpu_set_t cpus;
  const std::size_t processors =
      sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<std::size_t>(CPU_COUNT(&cpus)) : 1;
  return std::max<std::size_t>(1, std::min({kMostParts, processors, least == 0 ? count : count / least}));
}

// part(k, begin, end) for each of the `parts` parts of [0, count), the
// first on the caller's thread, each other on a quiet thread of its own
// (or the caller's, where none can be made).  A large batch's per-record
// work goes so, where no part shares anything with another but what it
// only reads.  A part's exception is thrown here once every part has ended.
template <class F>
void ForEachPart(std::size_t count, std::size_t parts, const F& part) {
  if (parts <= 1) return part(std::size_t{0}, std::size_t{0}, count);
  std::vector<std::exception_ptr> errors(parts);
  const auto run = [&](std::size_t k) {
    try {
      part(k, count * k / parts, count * (k + 1) / parts);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  for (std::size_t k = 1; k < parts; ++k) {
    try {
      threads.push_back(StartQuietThread([&run, k] { run(k); }));
    } catch (...) {  // no thread to be had (or its room): run here
      run(k);
    }
  }
  run(0);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

}  // namespace tarvik::cli
