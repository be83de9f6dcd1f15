// SPDX-License-Identifier: Apache-2.0
#include "send/utf8.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvik::utf8 {
namespace {

using TByte = unsigned char;

// The leads of three-byte sequences whose continuation bytes may be any of
// 80..BF: E1..EC and EE..EF (E0 and ED narrow the second byte's range).
constexpr std::array<bool, 256> kPlainThreeByteLead = [] {
  std::array<bool, 256> table{};
  for (int lead = 0xE1; lead <= 0xEF; ++lead) table[lead] = lead != 0xED;
  return table;
}();

// Past a run of ASCII bytes at `p`: 64 bytes at a time with SSE2 (every
// x86-64 has it), else eight as one word, then byte by byte.
const TByte* SkipAscii(const TByte* p, const TByte* end) {
#if defined(__SSE2__)
  for (; end - p >= 64; p += 64) {
    const auto* v = reinterpret_cast<const __m128i*>(p);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                     _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; end - p >= 16; p += 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (high != 0) return p + __builtin_ctz(static_cast<unsigned>(high));
  }
#endif
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

#if defined(__SSE2__)
// Whether the 48 bytes at `p` are 16 three-byte sequences whose leads take
// any two continuation bytes (E1..EC, EE..EF): the bulk of a Chinese text.
// 16 is one more than a multiple of 3, so the leads sit at every third
// byte from offset 0 in the first 16 bytes, from 2 in the second and from 1
// in the third.
bool SixteenCjk(const TByte* p) {
  // 0xF0 where a lead belongs, 0xC0 where a continuation does.
  const __m128i kMask[3] = {
      _mm_setr_epi8(-16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, -16),
      _mm_setr_epi8(-64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64),
      _mm_setr_epi8(-64, -16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64),
  };
  // A byte below 0x80 anywhere (the usual reason, in a text of short runs)
  // is told by three loads and one test.
  const auto* v = reinterpret_cast<const __m128i*>(p);
  if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                      _mm_loadu_si128(v + 2))) != 0xFFFF)
    return false;
  const __m128i leadBits = _mm_set1_epi8(static_cast<char>(0xF0));
  const __m128i e0 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i ed = _mm_set1_epi8(static_cast<char>(0xED));
  __m128i ok = _mm_set1_epi8(-1);
  for (int k = 0; k < 3; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i leads = _mm_cmpeq_epi8(kMask[k], leadBits);
    // A lead's top four bits are 1110, a continuation's top two are 10:
    // each is its mask with the lowest mask bit cleared.
    const __m128i want = _mm_add_epi8(kMask[k], kMask[k]);  // 0xE0 or 0x80
    ok = _mm_and_si128(ok, _mm_cmpeq_epi8(_mm_and_si128(v, kMask[k]), want));
    // E0 and ED narrow their second byte's range: the general step's.
    const __m128i narrow = _mm_or_si128(_mm_cmpeq_epi8(v, e0), _mm_cmpeq_epi8(v, ed));
    ok = _mm_andnot_si128(_mm_and_si128(narrow, leads), ok);
  }
  return _mm_movemask_epi8(ok) == 0xFFFF;
}
#endif

}  // namespace

bool IsAscii(std::string_view text) {
  const auto* const begin = reinterpret_cast<const TByte*>(text.data());
  const auto* const end = begin + text.size();
  return SkipAscii(begin, end) == end;
}

std::size_t ValidPrefix(std::string_view text) {
  const auto* const begin = reinterpret_cast<const TByte*>(text.data());
  const auto* const end = begin + text.size();
  const TByte* p = begin;
  while (p < end) {
    if (*p < 0x80) {
      p = SkipAscii(p, end);
      continue;
    }
#if defined(__SSE2__)
    if (end - p >= 48 && SixteenCjk(p)) {
      p += 48;
      continue;
    }
#endif
    // A run of the usual three-byte form, one sequence at a time, up to 16
    // before the vector test is tried again (so that a text of short runs,
    // a name or a number between Chinese words, does not pay for that test
    // at every character): leads E1..EC and EE..EF take any two
    // continuation bytes, checked together as 10xxxxxx 10xxxxxx.
    const TByte* const stop = end - p > 48 ? p + 48 : end;
    while (stop - p >= 3 && kPlainThreeByteLead[p[0]]) {
      std::uint16_t continuation;
      std::memcpy(&continuation, p + 1, 2);
      if ((continuation & 0xC0C0) != 0x8080) break;
      p += 3;
    }
    if (p == end || *p < 0x80 || (p == stop && stop != end)) continue;
    // Anything else: the general step.
    const TStep step = Next(text, static_cast<std::size_t>(p - begin));
    if (!step.Valid) break;
    p += step.Length;
  }
  return static_cast<std::size_t>(p - begin);
}

}  // namespace tarvik::utf8
