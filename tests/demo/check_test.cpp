// SPDX-License-Identifier: Apache-2.0
// The demo gateway's checks without a socket: the form decoder, the UTF-8
// check, the decision per request body, the stdout record and the options.
#include <gtest/gtest.h>

#include <sstream>

#include "demo-gateway/form_decoder.h"
#include "demo-gateway/options.h"
#include "demo-gateway/record.h"
#include "demo-gateway/send_check.h"
#include "demo-gateway/utf8.h"
#include "digest/md5.h"

namespace tarvik::demo {
namespace {

using Items = std::vector<TFormItem>;

// One decoder case. Malformed defaults to false, so well-formed rows leave it out; malformed rows
// pair true with an empty Want, because a refused body must yield no items.
struct TDecodeRow {
  const char* Name;
  std::string Body;
  Items Want;
  bool Malformed = false;
};

TEST(DemoFormDecoder, Table) {
  // The third member of an item tells "name=" from a bare name. In "a=1&b=&flag&" both b and flag
  // have an empty value, but b carries true and flag false. The one final "&" there adds no item,
  // while "a=1&&" is refused as holding an empty one.
  const TDecodeRow rows[] = {
      {"empty_body", "", {}},
      {"pairs_and_bare_flag_with_final_amp", "a=1&b=&flag&",
       {{"a", "1", true}, {"b", "", true}, {"flag", "", false}}},
      {"plus_and_percent_both_cases", "m=a+b%2b%2Bc%e4%BD%a0", {{"m", "a b++c\xE4\xBD\xA0", true}}},
      {"percent_in_name", "a%5Fb=1", {{"a_b", "1", true}}},
      {"raw_unreserved_marks", "v=-._~*", {{"v", "-._~*", true}}},
      {"encoded_equals_and_amp_in_value", "v=%3D%26", {{"v", "=&", true}}},
      {"encoded_nul", "v=%00", {{"v", std::string(1, '\0'), true}}},
      // Bytes that a careful encoder would escape stand for themselves, as
      // curl -d and browsers send them.
      {"raw_space", "v=a b", {{"v", "a b", true}}},
      {"raw_comma", "aimcodes=1,2", {{"aimcodes", "1,2", true}}},
      {"raw_marks", "v=!'()/?:;@$", {{"v", "!'()/?:;@$", true}}},
      {"raw_high_byte", "v=\xE4\xBD\xA0", {{"v", "\xE4\xBD\xA0", true}}},
      {"raw_crlf_at_end", "v=1\r\n", {{"v", "1\r\n", true}}},
      {"second_raw_equals_belongs_to_the_value", "v=a=b", {{"v", "a=b", true}}},
      {"raw_byte_in_name", "a!b=1", {{"a!b", "1", true}}},
      {"percent_at_end", "v=%", {}, true},
      {"percent_cut_short", "v=%4", {}, true},
      {"percent_not_hex", "v=%G0", {}, true},
      {"empty_item_in_middle", "a=1&&b=2", {}, true},
      {"two_final_amps", "a=1&&", {}, true},
      {"leading_amp", "&a=1", {}, true},
      {"lone_amp", "&", {}, true},
      {"empty_name", "=1", {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const TFormDecodeResult got = DecodeFormBody(row.Body);
    EXPECT_EQ(!got.Ok(), row.Malformed);
    // Compared for malformed rows too: "a=1&&b=2" must give an empty list, not the a=1 that
    // precedes the fault.
    EXPECT_EQ(got.Items, row.Want);
  }
}

// The rows sit in pairs around the edges of UTF-8. ED 9F BF is U+D7FF and passes, the next code
// point, ED A0 80, is a surrogate and fails; F4 8F BF BF is U+10FFFF and passes, F4 90 80 80 lies
// one beyond it and fails.
TEST(DemoUtf8, Table) {
  const struct {
    const char* Name;
    // A std::string rather than a char pointer, since the first row holds a NUL byte and needs its
    // explicit length of 3 to keep the "b" after it.
    std::string Bytes;
    bool Valid;
  } rows[] = {
      {"ascii_and_nul", std::string("a\0b", 3), true},
      {"two_three_four_byte", "\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80", true},
      {"largest_code_point", "\xF4\x8F\xBF\xBF", true},
      {"last_before_surrogates", "\xED\x9F\xBF", true},
      {"overlong_slash", "\xC0\xAF", false},
      {"overlong_c1", "\xC1\xBF", false},
      {"overlong_three_byte", "\xE0\x9F\xBF", false},
      {"overlong_four_byte", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond_10ffff", "\xF4\x90\x80\x80", false},
      {"lead_f5", "\xF5\x80\x80\x80", false},
      {"stray_continuation", "a\x80", false},
      {"cut_short", "\xE4\xBD", false},
      {"bad_continuation", "\xE4\x41\xA0", false},
      {"gbk_bytes", "\xB3\xC9\xB9\xA6", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsValidUtf8(row.Bytes), row.Valid) << row.Name;
  }
}

// The password digest in the form the gateway accepts, upper-case hex. The lower_case_digest row
// below sends Md5HexOfText's result unchanged and expects BadAccount, so dropping the conversion
// would break the accepted rows.
std::string Digest(std::string_view password) {
  std::string hex = Md5HexOfText(password);
  // std::toupper is defined only for unsigned char values and EOF, hence the inner cast.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// The form as the client sends it: every value byte but letters and digits
// percent-encoded, the bare constant line, a final "&".
std::string Form(std::string_view name, std::string_view pwd, std::string_view content, std::string_view aim) {
  auto enc = [](std::string_view v) {
    std::string out;
    // Reading bytes as unsigned char keeps std::isalnum within its defined range and makes "%02X"
    // print two digits: the byte E4 becomes "%E4", where a negative char would be widened to
    // FFFFFFE4 and cut off by the buffer.
    for (unsigned char c : v) {
      if (std::isalnum(c)) {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        // Room for exactly "%", two hex digits and the closing NUL.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  };
  // The names go in unencoded and only the values pass through enc. Because the form ends in "&",
  // tests can append a further field directly, as field_given_twice and the padded body do.
  return "accName=" + enc(name) + "&accPwd=" + enc(pwd) + "&content=" + enc(content) + "&aimcodes=" + enc(aim) +
         "&dataTypestring&";
}

TEST(DemoSendCheck, ResultCodes) {
  // The spaces around this password are part of it: the digest of " pass word " is accepted, and
  // the wrong_password row shows that the digest of the trimmed text is not.
  const TDemoAccount account("demo", " pass word ");
  const std::string good = Digest(" pass word ");
  constexpr const char* kForm = "application/x-www-form-urlencoded";
  // Most rows spoil one thing in a good request, so the code names that fault. The last row spoils
  // several: its body is one byte over the limit and its content type is wrong, and TooLarge must
  // win. Recipient lengths are tested at both ends: "138" and a 20-digit number pass, "12" and a
  // 21-digit number fail. A plus is accepted in front, as in "+8613800000000", but not inside, as
  // in "13+8".
  const struct {
    const char* Name;
    std::string ContentType;
    std::string Body;
    TResultCode Want;
  } rows[] = {
      {"accepted", kForm, Form("demo", good, "你好，世界", "13800000000"), TResultCode::Accepted},
      {"accepted_several_recipients", kForm, Form("demo", good, "hi", "+8613800000000,139,12345678901234567890"),
       TResultCode::Accepted},
      {"accepted_without_constant_line", kForm,
       "accName=demo&accPwd=" + good + "&content=hi&aimcodes=13800000000", TResultCode::Accepted},
      {"content_type_case_and_charset", "Application/X-WWW-Form-URLEncoded; charset=UTF-8",
       Form("demo", good, "hi", "138"), TResultCode::Accepted},
      {"wrong_password", kForm, Form("demo", Digest("pass word"), "hi", "138"), TResultCode::BadAccount},
      {"lower_case_digest", kForm, Form("demo", Md5HexOfText(" pass word "), "hi", "138"), TResultCode::BadAccount},
      {"plain_password", kForm, Form("demo", " pass word ", "hi", "138"), TResultCode::BadAccount},
      {"unknown_account", kForm, Form("Demo", good, "hi", "138"), TResultCode::BadAccount},
      {"empty_account", kForm, Form("", good, "hi", "138"), TResultCode::BadAccount},
      {"missing_password", kForm, "accName=demo&content=hi&aimcodes=138&", TResultCode::MissingField},
      {"bare_content_without_value", kForm, "accName=demo&accPwd=" + good + "&content&aimcodes=138&",
       TResultCode::MissingField},
      {"empty_body", kForm, "", TResultCode::MissingField},
      {"empty_recipients", kForm, Form("demo", good, "hi", ""), TResultCode::BadRecipients},
      {"recipient_with_space", kForm, Form("demo", good, "hi", "138, 139"), TResultCode::BadRecipients},
      {"recipient_trailing_comma", kForm, Form("demo", good, "hi", "138,"), TResultCode::BadRecipients},
      {"recipient_too_short", kForm, Form("demo", good, "hi", "12"), TResultCode::BadRecipients},
      {"recipient_too_long", kForm, Form("demo", good, "hi", "123456789012345678901"),
       TResultCode::BadRecipients},
      {"recipient_plus_inside", kForm, Form("demo", good, "hi", "13+8"), TResultCode::BadRecipients},
      {"recipient_full_width_digits", kForm, Form("demo", good, "hi", "１３８"), TResultCode::BadRecipients},
      {"empty_message", kForm, Form("demo", good, "", "138"), TResultCode::EmptyMessage},
      {"gbk_message", kForm, Form("demo", good, "\xB3\xC9\xB9\xA6", "138"), TResultCode::NotUtf8},
      {"surrogate_message", kForm, Form("demo", good, "\xED\xA0\x80", "138"), TResultCode::NotUtf8},
      {"not_form_content_type", "text/html", Form("demo", good, "hi", "138"), TResultCode::MalformedForm},
      {"no_content_type", "", Form("demo", good, "hi", "138"), TResultCode::MalformedForm},
      {"raw_bytes_in_form_as_curl_sends_them", kForm,
       "accName=demo&accPwd=" + good + "&content=a b!&aimcodes=13800000000,13900000000", TResultCode::Accepted},
      {"bad_escape_in_form", kForm, "accName=demo&accPwd=" + good + "&content=100%&aimcodes=138",
       TResultCode::MalformedForm},
      {"field_given_twice", kForm, Form("demo", good, "hi", "138") + "aimcodes=139&", TResultCode::MalformedForm},
      {"too_large_before_anything_else", "text/html", std::string(kMaxBodyBytes + 1, 'x'), TResultCode::TooLarge},
  };
  for (const auto& row : rows) {
    const TSendCheck got = CheckSendRequest(row.ContentType, row.Body, account);
    // Compared as integers so that a failure prints the result codes as numbers.
    EXPECT_EQ(static_cast<int>(got.Code), static_cast<int>(row.Want)) << row.Name << ": " << got.Detail;
    // Whatever the outcome, Detail must not repeat the correct digest, even where the request body
    // carried it.
    EXPECT_EQ(got.Detail.find(good), std::string::npos) << row.Name;
  }
}

// Form sends the plus in "+86139" as "%2B"; a raw plus would decode to a space. The line break
// inside the text must come back as CR LF, unchanged.
TEST(DemoSendCheck, AcceptedKeepsDecodedRecipientsAndText) {
  const TDemoAccount account("演示", "pw");
  const TSendCheck got = CheckSendRequest("application/x-www-form-urlencoded",
                                          Form("演示", Digest("pw"), "第一行\r\n第二行", "138,+86139"), account);
  ASSERT_EQ(got.Code, TResultCode::Accepted) << got.Detail;
  EXPECT_EQ(got.Recipients, "138,+86139");
  EXPECT_EQ(got.Message, "第一行\r\n第二行");
}

TEST(DemoSendCheck, BodyAtTheLimitIsRead) {
  const TDemoAccount account("demo", "pw");
  std::string body = Form("demo", Digest("pw"), "hi", "138");
  // The 4 is the length of "pad=". With a form of 100 bytes, the padding is kMaxBodyBytes - 104,
  // so the total lands exactly on the limit. The subtraction is unsigned and relies on the form
  // being shorter than the limit. The extra field, unknown to the check, does not stop acceptance.
  body += "pad=" + std::string(kMaxBodyBytes - body.size() - 4, 'x');
  ASSERT_EQ(body.size(), kMaxBodyBytes);
  EXPECT_EQ(CheckSendRequest("application/x-www-form-urlencoded", body, account).Code, TResultCode::Accepted);
}

TEST(DemoSendCheck, RecipientCountIsCapped) {
  std::string list = "138";
  // Starts at 1 because the list already holds one number, so it ends with exactly kMaxRecipients
  // entries. Repeated numbers are allowed, and each counts towards the cap.
  for (std::size_t i = 1; i < kMaxRecipients; ++i) list += ",138";
  EXPECT_TRUE(IsValidRecipientList(list));
  EXPECT_FALSE(IsValidRecipientList(list + ",138"));
}

// The table must be in numeric order without gaps, starting at 0, and each reply must be the bare
// decimal number with no line end.
TEST(DemoSendCheck, EveryCodeHasOneRowAndAReply) {
  int expected = 0;
  for (const auto& row : ResultCodeTable()) {
    EXPECT_EQ(static_cast<int>(row.Code), expected);
    EXPECT_EQ(ResultReply(row.Code), std::to_string(expected));
    ++expected;
  }
  // Adding a result code means changing this number as well.
  EXPECT_EQ(expected, 8);
}

TEST(DemoRecord, OneLineWithControlsEscaped) {
  // Tabs separate the three fields and a newline ends the record, so those characters are escaped
  // inside the message. A backslash is doubled, which keeps a typed "\n" distinct from an escaped
  // newline. C2 9B is the control character U+009B and is escaped as a code point; C2 A0, the
  // no-break space, stays as it is.
  EXPECT_EQ(FormatRecord("2024-05-01T12:00:00+08:00", "138,139", "你好\r\n\ttab\\ \x1B[2J\x7F\xC2\x9B\xC2\xA0"),
            "2024-05-01T12:00:00+08:00\t138,139\t你好\\r\\n\\ttab\\\\ \\x1B[2J\\x7F\\u009B\xC2\xA0\n");
}

TEST(DemoRecord, IsoLocalTimeHasOffset) {
  // The hour and offset depend on the machine's time zone, so only the shape is checked: 25
  // characters as in "2024-05-01T12:00:00+08:00", with the sign at index 19 and the offset's colon
  // at 22.
  const std::string t = IsoLocalTime(std::chrono::system_clock::from_time_t(0));
  ASSERT_EQ(t.size(), 25u) << t;
  EXPECT_EQ(t[10], 'T');
  EXPECT_TRUE(t[19] == '+' || t[19] == '-') << t;
  EXPECT_EQ(t[22], ':');
}

TEST(DemoOptions, ListenAddresses) {
  // An IPv6 host needs brackets, which are stripped from Host: "[::1]:65535" gives "::1", while
  // "::1:8080" is refused. Port 0 is accepted, and 65536 is the first one too large.
  const struct {
    const char* Text;
    bool Ok;
    const char* Host;
    int Port;
  } rows[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"localhost:0", true, "localhost", 0},
      {"[::1]:65535", true, "::1", 65535},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"127.0.0.1", false, "", 0},
      {":8080", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:80a", false, "", 0},
      {"::1:8080", false, "", 0},
      {"[::1]8080", false, "", 0},
      {"[nonsense]:80", false, "", 0},
  };
  for (const auto& row : rows) {
    const auto got = ParseListenAddress(row.Text);
    // Refused rows end here, since got is then empty and their Host and Port are never read.
    ASSERT_EQ(got.has_value(), row.Ok) << row.Text;
    if (got) {
      EXPECT_EQ(got->Host, row.Host) << row.Text;
      EXPECT_EQ(got->Port, row.Port) << row.Text;
    }
  }
  EXPECT_TRUE(IsLoopbackHost("127.1.2.3"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost("192.0.2.1"));
}

TEST(DemoOptions, CommandLines) {
  // Exactly one password source is required, except with --help or --version alone. A certificate
  // and a key are accepted only together. Values may follow as the next argument or after "=".
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    bool Ok;
  } rows[] = {
      {"file", {"--password-file", "pw"}, true},
      {"stdin_with_listen_and_user", {"--listen=127.0.0.1:0", "--user", "u", "--password-stdin"}, true},
      {"help_alone", {"--help"}, true},
      {"version_alone", {"--version"}, true},
      {"no_password_source", {}, false},
      {"both_password_sources", {"--password-file", "pw", "--password-stdin"}, false},
      {"password_on_command_line", {"--password", "x"}, false},
      {"missing_value", {"--password-file"}, false},
      {"bad_listen", {"--listen", "8080", "--password-stdin"}, false},
      {"empty_user", {"--user=", "--password-stdin"}, false},
      {"value_on_flag", {"--password-stdin=yes"}, false},
      {"unknown", {"--verbose", "--password-stdin"}, false},
      {"tls_pair", {"--password-stdin", "--tls-cert", "c.pem", "--tls-key=k.pem"}, true},
      {"tls_cert_alone", {"--password-stdin", "--tls-cert", "c.pem"}, false},
      {"tls_key_alone", {"--password-stdin", "--tls-key", "k.pem"}, false},
      {"tls_empty_name", {"--password-stdin", "--tls-cert=", "--tls-key", "k.pem"}, false},
  };
  for (const auto& row : rows) {
    const TOptionsResult got = ParseOptions(row.Args);
    EXPECT_EQ(got.Error.empty(), row.Ok) << row.Name << ": " << got.Error;
  }
  const TOptionsResult parsed = ParseOptions({"--listen", "[::1]:9000", "--user", "演示", "--password-file=f"});
  EXPECT_EQ(parsed.Options.Listen.Host, "::1");
  EXPECT_EQ(parsed.Options.Listen.Port, 9000);
  EXPECT_EQ(parsed.Options.User, "演示");
  EXPECT_EQ(parsed.Options.PasswordFile, "f");
  // The key comes before the certificate here, unlike in the table, so the pair must work in
  // either order.
  const TOptionsResult tls = ParseOptions({"--password-stdin", "--tls-key", "k.pem", "--tls-cert", "c.pem"});
  EXPECT_EQ(tls.Options.TlsCert, "c.pem");
  EXPECT_EQ(tls.Options.TlsKey, "k.pem");
}

// Only the first line is read and only its "\n" or "\r\n" removed. Spaces stay, because they
// change the digest. Empty input and an empty line both give an empty string.
TEST(DemoOptions, PasswordLineKeepsEverythingButTheLineEnd) {
  const struct {
    std::string In;
    std::string Want;
  } rows[] = {
      {"secret\n", "secret"},
      {" spaced \r\n", " spaced "},
      {"no line end", "no line end"},
      {"first\nsecond\n", "first"},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    std::istringstream in(row.In);
    EXPECT_EQ(ReadPasswordLine(in), row.Want);
  }
}

TEST(DemoOptions, UsageListsEveryResultCode) {
  const std::string usage = UsageText("tarvik-gateway-demo");
  for (const auto& row : ResultCodeTable()) {
    // The searched text includes the spacing, two spaces on each side of the code, so changing the
    // layout of the usage text breaks this test.
    EXPECT_NE(usage.find("  " + ResultReply(row.Code) + "  " + row.Meaning), std::string::npos) << row.Meaning;
  }
}

}  // namespace
}  // namespace tarvik::demo
