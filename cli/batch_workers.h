// SPDX-License-Identifier: Apache-2.0
// The threads of a batch run that exchange with the gateway, each with the
// cancel token that a second stop signal raises.
//
// Strategy: the tokens are made with the pool, before any thread (the
// monitor's included) can look at them, and never change after, so that
// CancelAll() from another thread needs no lock of the pool's.  The first
// worker runs on the calling thread, so a batch of one record (or
// --parallel 1) starts no thread for its exchanges.  The threads are
// started as a tree, each worker starting up to two more before its own
// work (the caller one), so that no one thread makes them all one after
// the other: a thread takes 50 to 100 microseconds to make on a virtual
// machine, and the first exchanges start while the rest are made.  Their
// stacks are 1 MiB, so that glibc keeps them all for reuse when they end
// rather than unmapping them as they are joined.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "gateway/cancel.h"

namespace tarvik::cli {

class TWorkerPool {
 public:
  explicit TWorkerPool(std::size_t workers);
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  std::size_t Size() const { return tokens_.size(); }

  // Runs work(slot, token) once for each slot, slot 0 on the calling
  // thread and each other on a thread of its own, and returns when every
  // one has returned.  When a thread cannot be made, the slots under it
  // do not run, and Run throws what making it threw once the others have
  // returned.
  void Run(const std::function<void(std::size_t slot, const std::shared_ptr<TCancelToken>& token)>& work);
  // Cancels every worker's running exchange.  From any thread.
  void CancelAll() const;

 private:
  const std::vector<std::shared_ptr<TCancelToken>> tokens_;
};

}  // namespace tarvik::cli
