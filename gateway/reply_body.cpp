// SPDX-License-Identifier: Apache-2.0
#include "gateway/reply_body.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>

#include "gateway/errors.h"

namespace tarvik {

TReplyBody::TReplyBody(std::uint64_t maxBytes) : max_(maxBytes) {}

TReplyBody::~TReplyBody() { Release(); }

void TReplyBody::Release() {
  for (const TBlock& b : blocks_) munmap(b.Data, kBlockBytes);
  blocks_.clear();
  std::string().swap(inline_);
  size_ = 0;
}

void TReplyBody::Append(std::string_view bytes) {
  if (bytes.size() > max_ - size_) throw EReplyTooLarge();
  size_ += bytes.size();
  if (blocks_.empty()) {
    const std::size_t room = kInlineBytes - std::min(inline_.size(), kInlineBytes);
    const std::size_t take = std::min(room, bytes.size());
    inline_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().Used == kBlockBytes) {
      void* p = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      blocks_.push_back({static_cast<char*>(p), 0});
    }
    TBlock& b = blocks_.back();
    const std::size_t take = std::min(kBlockBytes - b.Used, bytes.size());
    std::memcpy(b.Data + b.Used, bytes.data(), take);
    b.Used += take;
    bytes.remove_prefix(take);
  }
}

std::string TReplyBody::Take() {
  if (blocks_.empty()) {
    std::string out = std::move(inline_);
    Release();
    return out;
  }
  // A fresh allocation of this size is not touched until written, so the
  // string's pages fill as the blocks' pages go.
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  out.append(inline_);
  std::string().swap(inline_);
  for (TBlock& b : blocks_) {
    out.append(b.Data, b.Used);
    munmap(b.Data, kBlockBytes);
    b.Data = nullptr;
  }
  blocks_.clear();
  size_ = 0;
  return out;
}

}  // namespace tarvik
