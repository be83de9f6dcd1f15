// SPDX-License-Identifier: Apache-2.0
// UTF-8 scanning shared by the code-page conversion, the reply decoding and
// the command-line sender's input checks: the one decoder of this program.
//
// Strategy: one step function tells, for the bytes at a position, either the
// well-formed sequence there (and its code point) or the length of the
// malformed part to replace.  A malformed part is a "maximal subpart": the
// longest prefix of a well-formed sequence that is present, or one byte when
// not even the lead byte can start one.  That is the usual Unicode practice,
// so a cut-short sequence gives one U+FFFD and the byte that broke it starts
// afresh.  Overlong forms, surrogates (ED A0..BF) and anything above
// U+10FFFF are not well-formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::utf8 {

struct TStep {
  std::size_t Length = 0;  // bytes taken, at least 1 when not at the end
  char32_t CodePoint = 0;  // valid only when Valid
  bool Valid = false;
};

inline constexpr char32_t kReplacement = 0xFFFD;

// The sequence that starts at text[pos]; pos must be < text.size().
inline TStep Next(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, lead, true};

  std::size_t need;   // continuation bytes
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;        // no overlong forms
    else if (lead == 0xED) hi = 0x9F;   // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;        // no overlong forms
    else if (lead == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    return {1, 0, false};  // 80..C1, F5..FF start nothing
  }

  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k, ++len) {
    if (pos + len >= text.size()) return {len, 0, false};
    const unsigned char c = byte(pos + len);
    const unsigned char low = k == 0 ? lo : 0x80;
    const unsigned char high = k == 0 ? hi : 0xBF;
    if (c < low || c > high) return {len, 0, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {len, cp, true};
}

inline void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the longest well-formed prefix of `text` (all of it when
// it is valid).  Runs of ASCII and of the usual three-byte form (CJK) are
// checked many bytes at a time.
std::size_t ValidPrefix(std::string_view text);

inline bool IsValid(std::string_view text) { return ValidPrefix(text) == text.size(); }

// Whether every byte of `text` is ASCII (below 0x80), many at a time.
bool IsAscii(std::string_view text);

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The decoder: `text` with each malformed part replaced by U+FFFD, handed
// to `sink` in order as runs of well-formed bytes of `text` itself (never
// copied, never empty) and kReplacementUtf8 for each malformed part.
template <typename TSink>
void Decode(std::string_view text, TSink&& sink) {
  while (!text.empty()) {
    const std::size_t valid = ValidPrefix(text);
    if (valid != 0) sink(text.substr(0, valid));
    if (valid == text.size()) return;
    sink(kReplacementUtf8);
    text.remove_prefix(valid + Next(text, valid).Length);
  }
}

// Decode's output as one string.
inline std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Decode(text, [&out](std::string_view run) { out.append(run); });
  return out;
}

}  // namespace tarvik::utf8
