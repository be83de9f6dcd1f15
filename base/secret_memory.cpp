// SPDX-License-Identifier: Apache-2.0
#include "base/secret_memory.h"

#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "base/wipe.h"

namespace tarvik {

namespace {

// Zeroes the vector registers that no caller keeps a value in across a
// call.  The C library's AVX-512 copy routines work in zmm16..zmm31, which
// little other code touches, so a secret copied by them stays there until a
// register save (a signal frame, a lazily bound call in a library loaded
// later) writes it to the stack.  Emptying them makes that independent of
// which routines the C library picked for this CPU.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx512f"))) void ClearUpperVectorRegisters() {
  asm volatile(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
      "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
      "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
      "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
      "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\t"
      "vpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\t"
      "vpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\t"
      "vpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\t"
      "vpxord %%zmm31, %%zmm31, %%zmm31\n\t"
      :
      :
      : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
        "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

// xmm0..xmm15 (and with AVX their upper halves): every call may clobber
// them, so nothing of ours lives there across this one.
__attribute__((target("avx"))) void ClearAvxRegisters() {
  asm volatile("vzeroall"
               :
               :
               : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                 "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

void ClearSseRegisters() {
  asm volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15\n\t"
      :
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13", "xmm14", "xmm15");
}

void ClearVectorRegisters() {
  if (__builtin_cpu_supports("avx512f")) ClearUpperVectorRegisters();
  if (__builtin_cpu_supports("avx")) {
    ClearAvxRegisters();
  } else {
    ClearSseRegisters();
  }
}
#else
void ClearVectorRegisters() {}
#endif

std::size_t PageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

// Not inlined, so that the area lies below the caller's frame; the area is
// the frame of this call, as deep as asked.
__attribute__((noinline)) void WipeStack(std::size_t bytes) {
  ClearVectorRegisters();
  void* area = __builtin_alloca(bytes);
  Wipe(area, bytes);
  asm volatile("" : : "r"(area) : "memory");
}

TLockedSecret::TLockedSecret(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t page = PageSize();
  const std::size_t mapped = (bytes.size() + page - 1) / page * page;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, mapped, MADV_DONTDUMP);
  locked_ = mlock(p, mapped) == 0;
  data_ = static_cast<char*>(p);
  mapped_ = mapped;
  size_ = bytes.size();
  std::memcpy(data_, bytes.data(), bytes.size());
}

TLockedSecret::TLockedSecret(TLockedSecret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      locked_(std::exchange(other.locked_, false)) {}

TLockedSecret& TLockedSecret::operator=(TLockedSecret&& other) noexcept {
  if (this != &other) {
    Wipe();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

void TLockedSecret::Wipe() {
  if (data_ == nullptr) return;
  tarvik::Wipe(data_, mapped_);
  if (locked_) munlock(data_, mapped_);
  munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
  locked_ = false;
}

}  // namespace tarvik
