// SPDX-License-Identifier: Apache-2.0
#include "gateway/cancel.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarvik {

TCancelToken::TCancelToken() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TCancelToken::~TCancelToken() {
  if (fd_ >= 0) close(fd_);
}

void TCancelToken::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
  }
}

void TCancelToken::Reset() {
  if (fd_ >= 0) {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = read(fd_, &value, sizeof value);
  }
  cancelled_.store(false, std::memory_order_release);
}

}  // namespace tarvik
