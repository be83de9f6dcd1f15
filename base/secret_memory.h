// SPDX-License-Identifier: Apache-2.0
// Memory for secrets beyond a string that is wiped: a buffer that is never
// swapped out and never written to a core dump, and the stack left behind
// by the library code that handled a secret.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvik {

// How much of the stack below the caller WipeStack clears by default: more
// than any call into the C library, iconv or OpenSSL uses for one step.
inline constexpr std::size_t kStackWipeBytes = 64 * 1024;

// Clears `bytes` of the calling thread's stack below the caller's frame, and
// the vector registers that string and memory routines leave their data in.
// Code that is not ours (the C library's copy routines, iconv, OpenSSL's
// ciphers, the dynamic linker) may leave pieces of a secret there: in the
// frames of calls that have returned, and in registers that a later call
// saves onto the stack.  Called where a secret has served: after the digest
// is made, after the request body has been written, after the settings file
// has been read.
void WipeStack(std::size_t bytes = kStackWipeBytes);

// A secret of fixed size kept for a long time (a batch run's digest line):
// in pages of its own, locked in memory (mlock: never written to swap) and
// left out of core dumps (MADV_DONTDUMP), so that it is the one copy there
// is.  Both are best effort: a process whose locked-memory limit is used up
// still gets the pages, unlocked.  Wiped and unmapped by Wipe() or when it
// goes.
class TLockedSecret {
 public:
  TLockedSecret() = default;
  // A copy of `bytes`; the caller wipes its own.
  explicit TLockedSecret(std::string_view bytes);
  ~TLockedSecret() { Wipe(); }
  TLockedSecret(const TLockedSecret&) = delete;
  TLockedSecret& operator=(const TLockedSecret&) = delete;
  TLockedSecret(TLockedSecret&& other) noexcept;
  TLockedSecret& operator=(TLockedSecret&& other) noexcept;

  std::string_view View() const { return {data_, size_}; }
  bool Empty() const { return size_ == 0; }
  // Whether the pages are locked in memory.
  bool Locked() const { return locked_; }
  void Wipe();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool locked_ = false;
};

}  // namespace tarvik
