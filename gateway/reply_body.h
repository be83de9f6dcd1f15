// SPDX-License-Identifier: Apache-2.0
// A reply body as it arrives: limited to a number of bytes received, and
// joined at the end into one string without ever holding its bytes twice.
//
// Strategy: a short body (the usual result text) collects in one string,
// and so does one that announces its length (up to kDirectBytes): that
// string is reserved at the length and handed over as it is.  Otherwise,
// past kInlineBytes the bytes go into blocks mapped straight from the
// system; Take() copies them into a string of the exact final size and
// unmaps each block as soon as it is copied.  Large buffers ask for 2 MiB
// pages, so that filling them costs few page faults.  A body of n bytes so costs n
// plus about one block at its peak, where a string that grows as bytes
// arrive costs up to 3n (its old and new buffer while it moves, and then
// capacity it never fills).  Blocks are mapped, not allocated, so that the
// memory of each one goes back to the system when it is unmapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

class TReplyBody {
 public:
  static constexpr std::size_t kInlineBytes = 256 * 1024;
  static constexpr std::size_t kBlockBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kDirectBytes = 64 * 1024 * 1024;

  explicit TReplyBody(std::uint64_t maxBytes);
  ~TReplyBody();
  TReplyBody(const TReplyBody&) = delete;
  TReplyBody& operator=(const TReplyBody&) = delete;

  // The body announces `bytes` (a Content-Length): when that is within the
  // limit and at most kDirectBytes, the body collects in one string of that
  // capacity, which Take() hands over without a copy.  Its pages are only
  // touched as bytes arrive, so the memory still grows with what arrives.
  void Expect(std::uint64_t bytes);
  // Throws EReplyTooLarge when the body would grow past its limit (nothing
  // of `bytes` is kept then), std::bad_alloc when memory runs out.
  void Append(std::string_view bytes);
  std::uint64_t Size() const { return size_; }
  // The whole body; afterwards this is empty.
  std::string Take();

 private:
  struct TBlock {
    char* Data;
    std::size_t Used;
  };
  void Release();

  std::uint64_t max_;
  std::uint64_t size_ = 0;
  std::size_t inlineMax_ = kInlineBytes;  // inline_ holds up to this much
  std::string inline_;
  std::vector<TBlock> blocks_;
};

}  // namespace tarvik
