// SPDX-License-Identifier: Apache-2.0
// A cancel signal that one thread raises and an exchange blocked on another
// thread notices at once.  Its descriptor (an eventfd) turns readable on
// Cancel(), so every wait of the exchange polls it beside the socket.
#pragma once

#include <atomic>
#include <chrono>

namespace tarvik {

class TCancelToken {
 public:
  TCancelToken();
  ~TCancelToken();
  TCancelToken(const TCancelToken&) = delete;
  TCancelToken& operator=(const TCancelToken&) = delete;

  // Safe from any thread and from a signal handler.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Readable once cancelled; -1 if no descriptor could be had (then only
  // Cancelled() tells).
  int Fd() const { return fd_; }
  // Lowers the signal again, for the next exchange.
  void Reset();
  // Returns true after `wait`, false as soon as the token is cancelled
  // (before or meanwhile).  A signal's interruption is waited out.
  bool WaitFor(std::chrono::steady_clock::duration wait) const;

 private:
  int fd_ = -1;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tarvik
