// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the reply decoder as a reply body.
//
// Checks against a validator written here from the UTF-8 definition (RFC
// 3629), independent of the program's own scanner: the scanner's valid
// prefix is the longest well-formed one; the decoded text is
// well-formed UTF-8 without NUL; text that already is well-formed comes back
// unchanged up to its first NUL; the log line is the prefix and the decoded
// text.  Traces of received bytes are masked too, so the masker gets the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "send/send_core.h"
#include "send/utf8.h"
#include "fuzz/fuzz_check.h"

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut-short sequence.
bool WellFormed(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      n = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // The scanner's longest well-formed prefix is one, and no longer one is.
  const std::size_t valid = tarvik::utf8::ValidPrefix(body);
  FUZZ_CHECK(valid <= size && WellFormed(body.substr(0, valid)));
  for (std::size_t more = 1; more <= 4 && valid + more <= size; ++more)
    FUZZ_CHECK(!WellFormed(body.substr(0, valid + more)));
  FUZZ_CHECK(tarvik::utf8::IsValid(body) == WellFormed(body));

  const std::string text = tarvik::DecodeReply(body);
  FUZZ_CHECK(WellFormed(text));
  FUZZ_CHECK(text.find('\0') == std::string::npos);
  // Each input byte gives at most one replacement character (3 bytes).
  FUZZ_CHECK(text.size() <= 3 * size);

  const std::string_view beforeNul = body.substr(0, body.find('\0'));
  if (WellFormed(beforeNul)) FUZZ_CHECK(text == beforeNul);
  FUZZ_CHECK(tarvik::DecodeReply(beforeNul) == text);

  const std::string line = tarvik::ReplyLogLine(body);
  FUZZ_CHECK(line == std::string(tarvik::kReplyPrefix) + text);

  // Written out in parts (sized by the first byte), the same line, in whole
  // characters, never parted between CR and LF.
  std::string joined;
  bool crLast = false;
  tarvik::ForEachReplyLogPiece(
      body,
      [&](std::string_view piece) {
        FUZZ_CHECK(WellFormed(piece));
        if (!piece.empty()) {
          FUZZ_CHECK(!(crLast && piece.front() == '\n'));
          crLast = piece.back() == '\r';
        }
        joined.append(piece);
      },
      size == 0 ? 1 : data[0] % 8 + 1);
  FUZZ_CHECK(joined == line);

  // The success test, against the decoded text's own comparison, for the
  // second half of the input as the success text.
  const std::string_view success = body.substr(size / 2);
  FUZZ_CHECK(tarvik::IsSuccessReply(body, success) ==
             (tarvik::TrimControls(text) == tarvik::TrimControls(success)));

  const std::string masked = tarvik::MaskTrace(body);
  (void)masked;
  return 0;
}
