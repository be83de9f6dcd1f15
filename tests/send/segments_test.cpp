// SPDX-License-Identifier: Apache-2.0
// SMS segments as the network counts them: the boundaries of both
// alphabets, the extension table's two septets and a surrogate pair, never
// split between segments.
#include <gtest/gtest.h>

#include <string>

#include "send/segments.h"
#include "send/utf8.h"

namespace tarvik {
namespace {

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SmsSegments, Table) {
  const std::string han = "中";            // UCS-2, one code unit
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair
  const struct {
    const char* Name;
    std::string Text;
    TSmsEncoding Encoding;
    std::size_t Characters, Units, Segments;
  } rows[] = {
      {"empty", "", TSmsEncoding::Gsm7, 0, 0, 1},
      {"gsm_160", Repeat("a", 160), TSmsEncoding::Gsm7, 160, 160, 1},
      {"gsm_161", Repeat("a", 161), TSmsEncoding::Gsm7, 161, 161, 2},
      {"gsm_153x2", Repeat("a", 306), TSmsEncoding::Gsm7, 306, 306, 2},
      {"gsm_153x2_plus_1", Repeat("a", 307), TSmsEncoding::Gsm7, 307, 307, 3},
      {"gsm_default_alphabet_outside_ascii", "@$_£¥èéùìòÇØøÅåΔΦΓΛΩΠΨΣΘΞÆæßÉ¤¡ÄÖÑÜ§¿äöñüà\r\n",
       TSmsEncoding::Gsm7, 44, 44, 1},
      {"gsm_extension_counts_two", "^{}\\[~]|€", TSmsEncoding::Gsm7, 9, 18, 1},
      {"gsm_extension_at_160", Repeat("a", 158) + "€", TSmsEncoding::Gsm7, 159, 160, 1},
      {"gsm_extension_past_160", Repeat("a", 159) + "€", TSmsEncoding::Gsm7, 160, 161, 2},
      // 152 septets, then an extension character: it does not fit in the
      // first part's last septet and goes whole to the second.
      {"gsm_extension_not_split", Repeat("a", 152) + "{" + Repeat("a", 152), TSmsEncoding::Gsm7, 305, 306, 3},
      {"gsm_extension_fits_exactly", Repeat("a", 151) + "{" + Repeat("a", 153), TSmsEncoding::Gsm7, 305, 306, 2},
      {"backtick_is_not_gsm", "a`b", TSmsEncoding::Ucs2, 3, 3, 1},
      {"tab_is_not_gsm", "a\tb", TSmsEncoding::Ucs2, 3, 3, 1},
      {"ucs2_70", Repeat(han, 70), TSmsEncoding::Ucs2, 70, 70, 1},
      {"ucs2_71", Repeat(han, 71), TSmsEncoding::Ucs2, 71, 71, 2},
      {"ucs2_67x2", Repeat(han, 134), TSmsEncoding::Ucs2, 134, 134, 2},
      {"ucs2_67x2_plus_1", Repeat(han, 135), TSmsEncoding::Ucs2, 135, 135, 3},
      {"one_chinese_character_makes_it_ucs2", Repeat("a", 69) + han, TSmsEncoding::Ucs2, 70, 70, 1},
      {"surrogate_pair_counts_two", Repeat(han, 68) + emoji, TSmsEncoding::Ucs2, 69, 70, 1},
      {"surrogate_pair_past_70", Repeat(han, 69) + emoji, TSmsEncoding::Ucs2, 70, 71, 2},
      // 66 units, then a pair: it does not fit in the first part's last
      // unit and goes whole to the second.
      {"surrogate_pair_not_split", Repeat(han, 66) + emoji + Repeat(han, 66), TSmsEncoding::Ucs2, 133, 134, 3},
      {"surrogate_pair_fits_exactly", Repeat(han, 65) + emoji + Repeat(han, 67), TSmsEncoding::Ucs2, 133, 134, 2},
      {"malformed_goes_as_replacement", "a\xFF", TSmsEncoding::Ucs2, 2, 2, 1},
      {"cut_short_sequence_is_one_replacement", han + "a\xE4\xB8" + "b", TSmsEncoding::Ucs2, 4, 4, 1},
      // The 7-bit characters before the first one without a 7-bit form
      // count as UCS-2 units too.
      {"gsm_then_ucs2_past_70", Repeat("a", 70) + han, TSmsEncoding::Ucs2, 71, 71, 2},
      {"gsm_then_surrogate_pair_not_split", Repeat("a", 66) + emoji + Repeat(han, 66), TSmsEncoding::Ucs2, 133,
       134, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const TSmsSize got = CountSegments(row.Text);
    EXPECT_EQ(EncodingName(got.Encoding), EncodingName(row.Encoding));
    EXPECT_EQ(got.Characters, row.Characters);
    EXPECT_EQ(got.Units, row.Units);
    EXPECT_EQ(got.Segments, row.Segments);
    // Valid UTF-8 counted sixteen bytes at a time: the same.
    if (!utf8::IsValid(row.Text)) continue;
    const TSmsSize valid = CountSegmentsOfValid(row.Text);
    EXPECT_EQ(EncodingName(valid.Encoding), EncodingName(row.Encoding));
    EXPECT_EQ(valid.Characters, row.Characters);
    EXPECT_EQ(valid.Units, row.Units);
    EXPECT_EQ(valid.Segments, row.Segments);
  }
}

}  // namespace
}  // namespace tarvik
