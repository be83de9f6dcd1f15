// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_workers.h"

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

TWorkerPool::~TWorkerPool() { Join(); }

void TWorkerPool::Start(
    const std::function<void(std::size_t, const std::shared_ptr<TCancelToken>&)>& work) {
  threads_.reserve(tokens_.size());
  for (std::size_t slot = 0; slot < tokens_.size(); ++slot)
    threads_.emplace_back([work, slot, token = tokens_[slot]] { work(slot, token); });
}

void TWorkerPool::Join() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void TWorkerPool::CancelAll() const {
  for (const auto& token : tokens_) token->Cancel();
}

}  // namespace tarvik::cli
