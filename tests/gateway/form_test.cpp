// SPDX-License-Identifier: Apache-2.0
#include "gateway/form.h"

#include <gtest/gtest.h>

#include <random>

namespace tarvik {
namespace {

struct TFormCase {
  const char* Name;
  TFieldList Fields;
  std::string Body;
};

void PrintTo(const TFormCase& c, std::ostream* os) { *os << c.Name; }

const std::string kDigest = "0123456789ABCDEF0123456789ABCDEF";

class FormBody : public testing::TestWithParam<TFormCase> {};

TEST_P(FormBody, EncodesAsSent) { EXPECT_EQ(EncodeFormBody(GetParam().Fields), GetParam().Body); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FormBody,
    testing::Values(
        TFormCase{"send_command_lines",
                  {"accName=x y", "accPwd=" + kDigest, "content=\xE4\xB8\xAD", "aimcodes=123,456"},
                  "accName=x+y&accPwd=" + kDigest + "&content=%E4%B8%AD&aimcodes=123%2C456&"},
        TFormCase{"bare_line_passes_through",
                  {"accName=x y", "accPwd=" + kDigest, "content=\xE4\xB8\xAD", "aimcodes=123,456", "dataTypestring"},
                  "accName=x+y&accPwd=" + kDigest + "&content=%E4%B8%AD&aimcodes=123%2C456&dataTypestring&"},
        TFormCase{"special_bytes_percent_encoded", {"v=.-_~*+=&%/"}, "v=%2E%2D%5F%7E%2A%2B%3D%26%25%2F"},
        TFormCase{"crlf_in_value", {"v=a\r\nb", "w=1"}, "v=a%0D%0Ab&w=1&"},
        TFormCase{"space_becomes_plus", {"v= a b "}, "v=+a+b+"},
        TFormCase{"high_and_control_bytes", {std::string("v=\x80\xFF\x01\t", 6)}, "v=%80%FF%01%09"},
        TFormCase{"only_first_equals_splits", {"a=b=c", "na me=x y"}, "a=b%3Dc&na me=x+y&"},
        TFormCase{"empty_value_untouched", {"accName=", "b=1"}, "accName=&b=1&"},
        TFormCase{"bare_line_keeps_its_spaces", {"a=1", " bare line "}, "a=1& bare line &"},
        TFormCase{"one_line_stands_alone", {"a=b c"}, "a=b+c"},
        TFormCase{"one_line_empty_value", {"accName="}, "accName="},
        TFormCase{"one_bare_line_trimmed", {"  bare \t"}, "bare"},
        TFormCase{"empty_list", {}, ""}),
    [](const testing::TestParamInfo<TFormCase>& info) { return std::string(info.param.Name); });

TEST(FormValue, KeepsExactlyDigitsAndAsciiLetters) {
  for (int c = 0; c < 256; ++c) {
    const std::string in(1, static_cast<char>(c));
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const std::string out = EncodeFormValue(in);
    if (keep) {
      EXPECT_EQ(out, in) << c;
    } else if (c == ' ') {
      EXPECT_EQ(out, "+");
    } else {
      char want[4];
      std::snprintf(want, sizeof want, "%%%02X", c);
      EXPECT_EQ(out, want) << c;
    }
  }
}

// The body as it is defined, step by step on whole copies: join with CR LF
// after each line, CR LF -> "&" for two or more lines, trim.
std::string DefinedBody(const TFieldList& fields) {
  std::string joined;
  for (const std::string& line : fields) {
    const std::size_t eq = line.find('=');
    joined += eq == std::string::npos || eq + 1 == line.size()
                  ? line
                  : line.substr(0, eq + 1) + EncodeFormValue(std::string_view(line).substr(eq + 1));
    joined += "\r\n";
  }
  std::string body;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (fields.size() >= 2 && joined[i] == '\r' && i + 1 < joined.size() && joined[i + 1] == '\n') {
      body += '&';
      ++i;
    } else {
      body += joined[i];
    }
  }
  std::size_t b = 0, e = body.size();
  while (b < e && static_cast<unsigned char>(body[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(body[e - 1]) <= 0x20) --e;
  return body.substr(b, e - b);
}

// Random lists from an alphabet heavy in what the definition treats
// specially (CR, LF, spaces, "="), built whole, counted and written in
// pieces of every small size: always the defined bytes.
TEST(FormBody, OnePassMatchesTheDefinition) {
  std::mt19937 random(7);
  const std::string alphabet = "\r\n =a%\t\x01\xE4&";
  for (int round = 0; round < 3000; ++round) {
    TFieldList fields(random() % 5);
    for (std::string& line : fields) {
      line.resize(random() % 7);
      for (char& c : line) c = alphabet[random() % alphabet.size()];
    }
    const std::string want = DefinedBody(fields);
    ASSERT_EQ(EncodeFormBody(fields), want) << round;
    ASSERT_EQ(FormBodyLength(fields), want.size()) << round;
    const std::size_t pieceSize = 16 + random() % 5;
    std::string pieces;
    WriteFormBody(fields, pieceSize, [&](std::string_view piece) {
      EXPECT_LE(piece.size(), pieceSize);
      EXPECT_FALSE(piece.empty());
      pieces.append(piece);
    });
    ASSERT_EQ(pieces, want) << round;
  }
  // A value much larger than a piece.
  const TFieldList large = {"a=1", "content=" + std::string(100000, '\xE4') + "x y", "b"};
  std::string pieces;
  WriteFormBody(large, 4096, [&](std::string_view piece) { pieces.append(piece); });
  EXPECT_EQ(pieces, DefinedBody(large));
}

}  // namespace
}  // namespace tarvik
