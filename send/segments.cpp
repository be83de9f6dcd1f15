// SPDX-License-Identifier: Apache-2.0
#include "send/segments.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "send/utf8.h"

namespace tarvik {
namespace {

constexpr std::size_t kSingleGsm = 160, kPartGsm = 153;
constexpr std::size_t kSingleUcs2 = 70, kPartUcs2 = 67;

// Septets of one character: 1 in the default alphabet, 2 in the extension
// table (escape and code), 0 for a character that has no 7-bit form.
int GsmSeptets(char32_t c) {
  // The default alphabet's characters outside ASCII, and the ASCII ones it
  // lacks (` and the nine that the extension table holds).
  switch (c) {
    case U'`':
      return 0;
    case U'^': case U'{': case U'}': case U'\\': case U'[': case U'~': case U']': case U'|':
    case U'\u20AC':  // €
    case U'\f':      // the page break
      return 2;
    case U'\n': case U'\r':
      return 1;
    case U'\u00A3': case U'\u00A5': case U'\u00E8': case U'\u00E9': case U'\u00F9': case U'\u00EC':  // £¥èéùì
    case U'\u00F2': case U'\u00C7': case U'\u00D8': case U'\u00F8': case U'\u00C5': case U'\u00E5':  // òÇØøÅå
    case U'\u0394': case U'\u03A6': case U'\u0393': case U'\u039B': case U'\u03A9': case U'\u03A0':  // ΔΦΓΛΩΠ
    case U'\u03A8': case U'\u03A3': case U'\u0398': case U'\u039E':                                  // ΨΣΘΞ
    case U'\u00C6': case U'\u00E6': case U'\u00DF': case U'\u00C9': case U'\u00A4': case U'\u00A1':  // ÆæßÉ¤¡
    case U'\u00C4': case U'\u00D6': case U'\u00D1': case U'\u00DC': case U'\u00A7': case U'\u00BF':  // ÄÖÑÜ§¿
    case U'\u00E4': case U'\u00F6': case U'\u00F1': case U'\u00FC': case U'\u00E0':                  // äöñüà
      return 1;
    default:
      return c >= 0x20 && c < 0x7F ? 1 : 0;
  }
}

// Characters laid into segments of `part` units one after another, none
// split between two; a message of at most `single` units is one segment.
class TPacker {
 public:
  TPacker(std::size_t single, std::size_t part) : single_(single), part_(part) {}
  void Add(std::size_t units) {
    total_ += units;
    if (used_ + units > part_) {
      ++parts_;
      used_ = 0;
    }
    used_ += units;
  }
  std::size_t Units() const { return total_; }
  std::size_t Segments() const { return total_ <= single_ ? 1 : parts_; }

 private:
  const std::size_t single_, part_;
  std::size_t total_ = 0, used_ = 0, parts_ = 1;
};

// The character at text[pos], whose length is added to pos; a malformed
// part is U+FFFD.  ASCII and the usual three-byte form (leads E1..EC, EE,
// EF take any two continuation bytes) without the general step.
[[gnu::always_inline]] inline char32_t NextCharacter(std::string_view text, std::size_t& pos) {
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = bytes[pos];
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && text.size() - pos >= 3 && (bytes[pos + 1] & 0xC0) == 0x80 &&
      (bytes[pos + 2] & 0xC0) == 0x80) {
    pos += 3;
    return (char32_t{lead & 0x0Fu} << 12) | (char32_t{bytes[pos - 2] & 0x3Fu} << 6) | (bytes[pos - 1] & 0x3Fu);
  }
  const utf8::TStep step = utf8::Next(text, pos);
  pos += step.Length;
  return step.Valid ? step.CodePoint : utf8::kReplacement;
}

// Characters (code points) and UTF-16 units of valid UTF-8, sixteen bytes
// at a time: a character is a byte that is not a continuation byte
// (80..BF), and one outside the BMP is the one that starts with F0..F4.
struct TUcs2Count {
  std::size_t Characters = 0, Units = 0;
};
TUcs2Count CountValidUcs2(const unsigned char* p, std::size_t n) {
  TUcs2Count count;
#if defined(__SSE2__)
  const __m128i belowC0 = _mm_set1_epi8(-64);  // as signed bytes: 80..BF < C0
  const __m128i belowF0 = _mm_set1_epi8(-17);  // F0..FF > EF
  const __m128i zero = _mm_setzero_si128();
  // Per byte lane, the continuation bytes and the four-byte leads seen,
  // added up every 255 blocks (before a lane could overflow).
  const auto sum = [&](__m128i lanes) {
    const __m128i halves = _mm_sad_epu8(lanes, zero);
    return static_cast<std::size_t>(_mm_cvtsi128_si32(halves)) +
           static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
  };
  while (n >= 16) {
    __m128i continuation = zero, four = zero;
    std::size_t blocks = 0;
    for (; n >= 16 && blocks < 255; p += 16, n -= 16, ++blocks) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      continuation = _mm_sub_epi8(continuation, _mm_cmplt_epi8(v, belowC0));
      four = _mm_sub_epi8(four, _mm_and_si128(_mm_cmpgt_epi8(v, belowF0), _mm_cmplt_epi8(v, zero)));
    }
    const std::size_t characters = 16 * blocks - sum(continuation);
    count.Characters += characters;
    count.Units += characters + sum(four);
  }
#endif
  for (; n > 0; ++p, --n) {
    if ((*p & 0xC0) == 0x80) continue;
    ++count.Characters;
    count.Units += *p >= 0xF0 ? 2 : 1;
  }
  return count;
}

TSmsSize Count(std::string_view text, bool valid) {
  TSmsSize size;
  // As septets while every character has a 7-bit form.
  TPacker gsm(kSingleGsm, kPartGsm);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const int septets = GsmSeptets(NextCharacter(text, next));
    if (septets == 0) break;
    gsm.Add(static_cast<std::size_t>(septets));
    ++size.Characters;
    pos = next;
  }
  if (pos == text.size()) {
    size.Encoding = TSmsEncoding::Gsm7;
    size.Units = gsm.Units();
    size.Segments = gsm.Segments();
    return size;
  }
  // UCS-2: one unit a character, two for one outside the BMP.  The
  // characters so far are all in the BMP.
  size.Encoding = TSmsEncoding::Ucs2;
  std::size_t units = size.Characters;
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (valid) {
    const TUcs2Count rest = CountValidUcs2(bytes + pos, text.size() - pos);
    size.Characters += rest.Characters;
    units += rest.Units;
  } else {
    std::size_t characters = 0;
    while (pos < text.size()) {
      ++characters;
      // ASCII and the usual three-byte form are in the BMP.
      const unsigned char lead = bytes[pos];
      if (lead < 0x80) {
        ++pos;
      } else if (lead >= 0xE1 && lead != 0xED && text.size() - pos >= 3 &&
                 ((std::uint32_t{lead} << 16 | std::uint32_t{bytes[pos + 1]} << 8 | bytes[pos + 2]) &
                  0xF0C0C0) == 0xE08080) {
        // 1110xxxx 10xxxxxx 10xxxxxx as one 24-bit pattern.
        pos += 3;
      } else if (NextCharacter(text, pos) > 0xFFFF) {
        ++units;
      }
    }
    size.Characters += characters;
    units += characters;
  }
  size.Units = units;
  if (units <= kSingleUcs2) {
    size.Segments = 1;
  } else if (units == size.Characters) {
    size.Segments = (units + kPartUcs2 - 1) / kPartUcs2;  // no pair to keep whole
  } else {
    // A pair is never split between two segments.
    TPacker ucs2(kSingleUcs2, kPartUcs2);
    for (pos = 0; pos < text.size();) ucs2.Add(NextCharacter(text, pos) > 0xFFFF ? 2 : 1);
    size.Segments = ucs2.Segments();
  }
  return size;
}

}  // namespace

TSmsSize CountSegments(std::string_view text) { return Count(text, false); }

TSmsSize CountSegmentsOfValid(std::string_view text) { return Count(text, true); }

std::string_view EncodingName(TSmsEncoding encoding) {
  return encoding == TSmsEncoding::Gsm7 ? "GSM-7" : "UCS-2";
}

}  // namespace tarvik
