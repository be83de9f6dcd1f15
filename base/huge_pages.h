// SPDX-License-Identifier: Apache-2.0
// A large buffer backed by 2 MiB pages where the kernel lends them on
// request (transparent huge pages in "madvise" mode): one page fault for
// each 2 MiB first touched rather than 512, which on a virtual machine is
// much of what filling a buffer of megabytes costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace tarvik {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks for 2 MiB pages for the whole 2 MiB pages inside [at, at + size),
// which should not have been touched yet.  A hint: nothing changes if it
// is refused.
inline void AskForHugePages(const void* at, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t end = (begin + size) & ~(kHugePageBytes - 1);
  if (first < end) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Memory of `bytes`, not zeroed: from 1 MiB up whole 2 MiB pages, aligned
// and asked to be backed by such pages; below that an ordinary allocation.
// Throws std::bad_alloc; freed with FreeLarge(p, bytes).
inline void* AllocateLarge(std::size_t bytes) {
  if (bytes < kHugePageBytes / 2) return ::operator new(bytes);
  const std::size_t size = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  void* p = std::aligned_alloc(kHugePageBytes, size);
  if (p == nullptr) throw std::bad_alloc();
  AskForHugePages(p, size);
  return p;
}

inline void FreeLarge(void* p, std::size_t bytes) noexcept {
  if (bytes < kHugePageBytes / 2) ::operator delete(p);
  else std::free(p);
}

// For a container of megabytes filled once (a batch's per-record tables).
template <class T>
struct TLargeAllocator {
  using value_type = T;
  TLargeAllocator() = default;
  template <class U>
  TLargeAllocator(const TLargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { FreeLarge(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TLargeAllocator<U>&) const noexcept { return true; }
};

// A buffer of `bytes` as AllocateLarge gives it, zeroed unless asked not
// to be.
class THugeBuffer {
 public:
  enum class TFill { Zeros, Nothing };
  explicit THugeBuffer(std::size_t bytes, TFill fill = TFill::Zeros)
      : data_(bytes == 0 ? nullptr : static_cast<char*>(AllocateLarge(bytes))), bytes_(bytes) {
    if (fill == TFill::Zeros && bytes > 0) std::memset(data_, 0, bytes);
  }
  THugeBuffer(THugeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  THugeBuffer& operator=(THugeBuffer&&) = delete;
  ~THugeBuffer() {
    if (data_ != nullptr) FreeLarge(data_, bytes_);
  }

  char* Data() const { return data_; }

 private:
  char* data_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace tarvik
