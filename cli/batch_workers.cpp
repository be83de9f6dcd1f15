// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_workers.h"

#include <thread>

namespace tarvik::cli {
namespace {

std::vector<std::shared_ptr<TCancelToken>> MakeTokens(std::size_t n) {
  std::vector<std::shared_ptr<TCancelToken>> tokens;
  tokens.reserve(n);
  for (std::size_t i = 0; i < n; ++i) tokens.push_back(std::make_shared<TCancelToken>());
  return tokens;
}

}  // namespace

TWorkerPool::TWorkerPool(std::size_t workers) : tokens_(MakeTokens(workers)) {}

void TWorkerPool::Run(
    const std::function<void(std::size_t, const std::shared_ptr<TCancelToken>&)>& work) {
  std::vector<std::thread> threads;
  threads.reserve(tokens_.size());
  // Joined however the caller's own slot ends.
  struct TJoin {
    std::vector<std::thread>& Threads;
    ~TJoin() {
      for (std::thread& t : Threads) t.join();
    }
  } join{threads};
  for (std::size_t slot = 1; slot < tokens_.size(); ++slot)
    threads.emplace_back([&work, slot, token = tokens_[slot]] { work(slot, token); });
  if (!tokens_.empty()) work(0, tokens_[0]);
}

void TWorkerPool::CancelAll() const {
  for (const auto& token : tokens_) token->Cancel();
}

}  // namespace tarvik::cli
