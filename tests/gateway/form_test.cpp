#include "gateway/form.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvik
