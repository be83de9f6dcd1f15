// SPDX-License-Identifier: Apache-2.0
#include "gateway/reply_body.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>

#include "gateway/errors.h"

namespace tarvik {

namespace {

// Asks for 2 MiB pages where the range holds whole ones (a hint the
// system may ignore): a large body then costs a few page faults instead of
// one per 4 KiB.  Pages are still only taken as bytes arrive, at most one
// such page ahead of them.
void HugePages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

TReplyBody::TReplyBody(std::uint64_t maxBytes) : max_(maxBytes) {}

TReplyBody::~TReplyBody() { Release(); }

void TReplyBody::Release() {
  for (const TBlock& b : blocks_) munmap(b.Data, kBlockBytes);
  blocks_.clear();
  std::string().swap(inline_);
  inlineMax_ = kInlineBytes;
  size_ = 0;
}

void TReplyBody::Expect(std::uint64_t bytes) {
  if (size_ != 0 || bytes <= kInlineBytes || bytes > kDirectBytes || bytes > max_) return;
  try {
    inline_.reserve(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return;  // the blocks then, which take memory only as bytes arrive
  }
  inlineMax_ = static_cast<std::size_t>(bytes);
  HugePages(inline_.data(), inline_.capacity());
}

void TReplyBody::Append(std::string_view bytes) {
  if (bytes.size() > max_ - size_) throw EReplyTooLarge();
  size_ += bytes.size();
  if (blocks_.empty()) {
    const std::size_t room = inlineMax_ - std::min(inline_.size(), inlineMax_);
    const std::size_t take = std::min(room, bytes.size());
    inline_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().Used == kBlockBytes) {
      void* p = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      HugePages(static_cast<char*>(p), kBlockBytes);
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
    // A body that fell far short of the length it announced gives back
    // the room it did not use.
    if (out.capacity() > kInlineBytes && out.capacity() / 2 > out.size()) out.shrink_to_fit();
    Release();
    return out;
  }
  // A fresh allocation of this size is not touched until written, so the
  // string's pages fill as the blocks' pages go.
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  HugePages(out.data(), out.capacity());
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
