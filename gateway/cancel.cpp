// SPDX-License-Identifier: Apache-2.0
#include "gateway/cancel.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarvik {

// Pairs a flag with an eventfd that wakes a sleeping WaitFor; if eventfd fails, fd_ is negative
// and waits poll instead.
TCancelToken::TCancelToken() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TCancelToken::~TCancelToken() {
  if (fd_ >= 0) close(fd_);
}

void TCancelToken::Cancel() {
  // Set before the write, so a waiter woken by the descriptor finds the flag.
  cancelled_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
  }
}

void TCancelToken::Reset() {
  if (fd_ >= 0) {
    // Drains the counter; left non-zero, it would make ppoll return at once and later waits spin.
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = read(fd_, &value, sizeof value);
  }
  cancelled_.store(false, std::memory_order_release);
}

// True once the wait has run out, false on cancel; a zero or negative wait still checks for a
// cancel first.
bool TCancelToken::WaitFor(std::chrono::steady_clock::duration wait) const {
  using TClock = std::chrono::steady_clock;
  const TClock::time_point end = TClock::now() + wait;
  for (;;) {
    if (Cancelled()) return false;
    const TClock::time_point now = TClock::now();
    if (end <= now) return true;
    TClock::duration left = end - now;
    // Without a descriptor the token is looked at now and then.
    if (fd_ < 0) left = std::min<TClock::duration>(left, std::chrono::milliseconds(50));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // 1.5 s becomes 1 s and 500000000 ns.
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    if (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      ppoll(&p, 1, &timeout, nullptr);  // woken early by the cancel, or by a signal: looked at again
    } else {
      nanosleep(&timeout, nullptr);
    }
  }
}

}  // namespace tarvik
