// SPDX-License-Identifier: Apache-2.0
#include "send/segments.h"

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

}  // namespace

TSmsSize CountSegments(std::string_view text) {
  TSmsSize size;
  TPacker gsm(kSingleGsm, kPartGsm), ucs2(kSingleUcs2, kPartUcs2);
  bool allGsm = true;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::TStep step = utf8::Next(text, pos);
    pos += step.Length;
    const char32_t c = step.Valid ? step.CodePoint : utf8::kReplacement;
    ++size.Characters;
    if (allGsm) {
      const int septets = GsmSeptets(c);
      if (septets == 0) allGsm = false;
      else gsm.Add(static_cast<std::size_t>(septets));
    }
    ucs2.Add(c > 0xFFFF ? 2 : 1);
  }
  const TPacker& used = allGsm ? gsm : ucs2;
  size.Encoding = allGsm ? TSmsEncoding::Gsm7 : TSmsEncoding::Ucs2;
  size.Units = used.Units();
  size.Segments = used.Segments();
  return size;
}

std::string_view EncodingName(TSmsEncoding encoding) {
  return encoding == TSmsEncoding::Gsm7 ? "GSM-7" : "UCS-2";
}

}  // namespace tarvik
