// SPDX-License-Identifier: Apache-2.0
#include "send/segments.h"

#include <cstdint>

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

}  // namespace

TSmsSize CountSegments(std::string_view text) {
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
  bool pairs = false;
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t characters = 0;
  while (pos < text.size()) {
    ++characters;
    // ASCII and the usual three-byte form are in the BMP.
    const unsigned char lead = bytes[pos];
    if (lead < 0x80) {
      ++pos;
    } else if (lead >= 0xE1 && lead != 0xED && text.size() - pos >= 3 &&
               ((std::uint32_t{lead} << 16 | std::uint32_t{bytes[pos + 1]} << 8 | bytes[pos + 2]) & 0xF0C0C0) ==
                   0xE08080) {
      // 1110xxxx 10xxxxxx 10xxxxxx as one 24-bit pattern.
      pos += 3;
    } else if (NextCharacter(text, pos) > 0xFFFF) {
      ++units;
      pairs = true;
    }
  }
  size.Characters += characters;
  units += characters;
  size.Units = units;
  if (units <= kSingleUcs2) {
    size.Segments = 1;
  } else if (!pairs) {
    size.Segments = (units + kPartUcs2 - 1) / kPartUcs2;
  } else {
    // A pair is never split between two segments.
    TPacker ucs2(kSingleUcs2, kPartUcs2);
    for (pos = 0; pos < text.size();) ucs2.Add(NextCharacter(text, pos) > 0xFFFF ? 2 : 1);
    size.Segments = ucs2.Segments();
  }
  return size;
}

std::string_view EncodingName(TSmsEncoding encoding) {
  return encoding == TSmsEncoding::Gsm7 ? "GSM-7" : "UCS-2";
}

}  // namespace tarvik
