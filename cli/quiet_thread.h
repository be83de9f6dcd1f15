// SPDX-License-Identifier: Apache-2.0
// A helper thread of a batch run that never runs a signal handler: it is
// made with every signal blocked and keeps them so, whatever the mask of
// the thread that makes it (the run's stop handler belongs to the caller's
// thread).
#pragma once

#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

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

}  // namespace tarvik::cli
