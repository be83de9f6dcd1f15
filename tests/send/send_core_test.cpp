// SPDX-License-Identifier: Apache-2.0
#include "send/send_core.h"
#include "send/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "send/utf8.h"

namespace tarvik {
namespace {

const TCodePage& Gbk() {
  static const TCodePage cp("GBK");
  return cp;
}
const TCodePage& Utf8() {
  static const TCodePage cp("UTF-8");
  return cp;
}

TEST(TrimControls, RemovesBytesUpToSpaceAtBothEndsOnly) {
  struct {
    const char* name;
    std::string in, want;
  } rows[] = {
      {"empty", "", ""},
      {"only controls", std::string(" \t\r\n\x01\x1f ", 7), ""},
      {"both ends", " \t abc \r\n", "abc"},
      {"inner kept", " a b\tc ", "a b\tc"},
      {"nul and 0x20 trimmed", std::string("\0 x\0", 4), "x"},
      {"0x7f stays", "\x7f" "x\x7f", "\x7f" "x\x7f"},
      {"full-width space stays", "\u3000短信\u3000", "\u3000短信\u3000"},
      {"non-ASCII at ends stays", "é", "é"},
  };
  for (const auto& row : rows) EXPECT_EQ(TrimControls(row.in), row.want) << row.name;
}

TEST(FieldList, StartTextIsSentAsFiveLines) {
  const auto fields = BuildFieldList({"demo", "", "13800000000", "短信内容\n"}, Gbk());
  ASSERT_TRUE(fields.has_value());
  const TFieldList want = {
      "accName=demo",
      "accPwd=D41D8CD98F00B204E9800998ECF8427E",  // MD5 of the empty password
      "content=短信内容",
      "aimcodes=13800000000",
      "dataTypestring",
  };
  EXPECT_EQ(*fields, want);
}

TEST(FieldList, NothingToSendWhenRecipientOrMessageIsBlank) {
  struct {
    const char* name;
    TSendInput in;
  } rows[] = {
      {"recipient only spaces", {"u", "p", "   ", "hello"}},
      {"recipient empty, message empty too", {"u", "p", "", ""}},
      {"message only spaces and line breaks", {"u", "p", "138", " \r\n\n \t"}},
      {"message empty", {"u", "p", "138", ""}},
  };
  for (const auto& row : rows) EXPECT_FALSE(BuildFieldList(row.in, Gbk())) << row.name;
}

TEST(FieldList, MessageIsTrimmedUtf8WithCrLfBetweenLines) {
  struct {
    const char* name;
    std::string in, want;
  } rows[] = {
      {"LF", "a\nb", "content=a\r\nb"},
      {"CR LF kept", "a\r\nb", "content=a\r\nb"},
      {"lone CR", "a\rb", "content=a\r\nb"},
      {"blank lines inside kept", "a\n\n\r\rb", "content=a\r\n\r\n\r\n\r\nb"},
      {"blank lead and trail lines removed", "\n \r\n a\nb \n\n", "content=a\r\nb"},
      {"Chinese is three bytes a character", "你好", "content=\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"four-byte character", "😀", "content=\xF0\x9F\x98\x80"},
      {"malformed byte becomes U+FFFD", "a\xFF" "b", "content=a\xEF\xBF\xBD" "b"},
      {"CR before CR LF", "a\r\r\nb\n\rc", "content=a\r\n\r\nb\r\n\r\nc"},
      {"long lead trimmed", std::string(20, ' ') + "x\ny\n", "content=x\r\ny"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ContentLine(row.in), row.want) << row.name;
    // Built in the message's own buffer: the same line.
    EXPECT_EQ(ContentLine(std::string(row.in)), row.want) << row.name << " (in place)";
  }
}

TEST(FieldList, NameAndRecipientsGoOutInTheCodePage) {
  EXPECT_EQ(AccNameLine(" 张三 ", Gbk()), "accName=\xD5\xC5\xC8\xFD");  // two bytes each
  EXPECT_EQ(AccNameLine("张三", Utf8()), "accName=张三");
  EXPECT_EQ(AccNameLine("  ", Gbk()), "accName=");
  EXPECT_EQ(AimcodesLine(" 123,456\n", Gbk()), "aimcodes=123,456");  // never split
  // A character the code page lacks would reach the gateway as "?" or not
  // at all: refused, the field named, its value not.
  for (const auto& [line, field] : {std::pair{+[](const TCodePage& cp) { return AimcodesLine("1😀2", cp); }, "the recipients"},
                                    std::pair{+[](const TCodePage& cp) { return AccNameLine("张😀", cp); }, "the account name"},
                                    std::pair{+[](const TCodePage& cp) { return AccPwdLine("pw😀", cp); }, "the password"}}) {
    try {
      line(Gbk());
      ADD_FAILURE() << field << " went out with a character GBK lacks";
    } catch (const ECodePageLacks& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(std::string(field) + " holds a character that the code page GBK lacks"))
          << e.what();
      EXPECT_EQ(std::string(e.what()).find("😀"), std::string::npos);
    }
  }
  EXPECT_THROW(AccPwdLine("pässword", TCodePage("ANSI_X3.4-1968")), ECodePageLacks);
  EXPECT_THROW(AccPwdLine("pw😀", TCodePage("GBK//IGNORE")), ECodePageLacks);
}

TEST(FieldList, PasswordIsDigestedUntrimmedInTheCodePage) {
  EXPECT_EQ(AccPwdLine("secret", Gbk()), "accPwd=5EBE2294ECD0E0F08EAB7690D2A6EE69");
  EXPECT_EQ(AccPwdLine(" secret ", Gbk()), "accPwd=320BB1D43EC042096A83DBAC6DC9294A");
  // The same text in two code pages gives two digests.
  EXPECT_NE(AccPwdLine("密码", Gbk()), AccPwdLine("密码", Utf8()));
  for (const char* password : {"", "x", "密码", " \t", "﹏"}) {
    const std::string line = AccPwdLine(password, Gbk());
    ASSERT_EQ(line.substr(0, 7), "accPwd=");
    const std::string hex = line.substr(7);
    EXPECT_EQ(hex.size(), 32u) << password;
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << password;
  }
}

struct TDecodeRow {
  const char* name;
  std::string body, want;
};

std::vector<TDecodeRow> DecodeRows() {
  const std::string fffd = "\xEF\xBF\xBD";
  return {
      {"empty", "", ""},
      {"ASCII unchanged", "0\r\nok", "0\r\nok"},
      {"Chinese", "发送成功", "发送成功"},
      {"four-byte emoji", "ok \xF0\x9F\x98\x80", "ok \xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      // C9 B9 happens to be well-formed (U+0279) between two stray bytes.
      {"GBK bytes", "\xB3\xC9\xB9\xA6", fffd + "\xC9\xB9" + fffd},
      {"cut short at the end", "ab\xE4\xBD", "ab" + fffd},
      {"cut short by ASCII", "\xE4\xBDx", fffd + "x"},
      {"cut short by another lead", "\xE4\xE4\xBD\xA0", fffd + "你"},
      {"lone continuation", "\x80z", fffd + "z"},
      {"overlong two-byte", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"F5 lead", "\xF5\x80", fffd + fffd},
      {"NUL ends the text", std::string("ok\0rest", 7), "ok"},
      {"NUL first", std::string("\0ok", 3), ""},
      {"NUL after a cut-short sequence", std::string("\xE4\0\xBD", 3), fffd},
      {"CR LF pairs and lone CRs", "a\r\nb\rc\r\r\n", "a\r\nb\rc\r\r\n"},
      {"blanks around", " \t0\r\n ", " \t0\r\n "},
      {"blanks around a cut-short sequence", " \xE4\xBD ", " " + fffd + " "},
  };
}

TEST(DecodeReply, WellFormedUtf8DecodesAndEachMalformedPartIsReplaced) {
  for (const auto& row : DecodeRows()) EXPECT_EQ(DecodeReply(row.body), row.want) << row.name;
}

TEST(ReplyLogLine, PrefixStandsBeforeEveryReply) {
  EXPECT_EQ(ReplyLogLine("0"), "错误代码：0");
  EXPECT_EQ(ReplyLogLine(""), "错误代码：");
  EXPECT_EQ(ReplyLogLine("\xB3\xC9"), "错误代码：\xEF\xBF\xBD\xEF\xBF\xBD");
  for (const auto& row : DecodeRows()) EXPECT_EQ(ReplyLogLine(row.body), "错误代码：" + row.want) << row.name;
}

// Written out in parts, the line is the same; each part is whole
// characters, and no part ends with the CR of a CR LF.
TEST(ReplyLogLine, InPiecesMakesTheSameLine) {
  for (const auto& row : DecodeRows()) {
    for (std::size_t pieceBytes : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{65536}}) {
      std::vector<std::string> pieces;
      ForEachReplyLogPiece(row.body, [&](std::string_view p) { pieces.emplace_back(p); }, pieceBytes);
      std::string joined;
      for (const std::string& p : pieces) joined += p;
      EXPECT_EQ(joined, ReplyLogLine(row.body)) << row.name << " in pieces of " << pieceBytes;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_TRUE(utf8::IsValid(pieces[i])) << row.name << " piece " << i;
        if (i + 1 < pieces.size() && !pieces[i].empty() && !pieces[i + 1].empty()) {
          EXPECT_FALSE(pieces[i].back() == '\r' && pieces[i + 1].front() == '\n') << row.name << " piece " << i;
        }
      }
    }
  }
}

// The success test compares the decoded, trimmed reply with the success
// text, also where the reply is malformed or holds a NUL.
TEST(IsSuccessReply, DecodedTrimmedReplyEqualsTheSuccessText) {
  const struct {
    const char* name;
    std::string body, success;
    bool want;
  } rows[] = {
      {"same", "0", "0", true},
      {"blanks and line ends around", " 0\r\n", "\t0 ", true},
      {"other text", "1", "0", false},
      {"longer", "00", "0", false},
      {"shorter", "0", "00", false},
      {"empty reply, empty success", "\r\n", "", true},
      {"empty reply", "", "0", false},
      {"text after a NUL", std::string("0\0junk", 6), "0", true},
      {"Chinese", "成功", "成功", true},
      {"malformed as U+FFFD", "\xE6\x88", "\xEF\xBF\xBD", true},
      {"malformed is not its bytes", "\xE6\x88", "\xE6\x88", false},
      {"inner blanks count", "0 0", "00", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsSuccessReply(row.body, row.success), row.want) << row.name;
    // As the decoded text would say.
    EXPECT_EQ(TrimControls(DecodeReply(row.body)) == TrimControls(row.success), row.want) << row.name;
  }
}

TEST(LogAppendText, NewLineAlwaysLandsAtTheEnd) {
  struct {
    const char* name;
    std::string log, line, lineBreak, want;
  } rows[] = {
      {"start text ends with a break", "mmoDisplay\n", "错误代码：0", "\n", "错误代码：0\n"},
      {"empty log", "", "x", "\r\n", "x\r\n"},
      {"log ending in CR", "a\r", "x", "\r\n", "x\r\n"},
      {"no trailing break: break first", "mmoDisplay", "x", "\n", "\nx"},
      {"inner breaks kept", "", "a\r\nb", "\r\n", "a\r\nb\r\n"},
      {"line ends at NUL", "", std::string("a\0b", 3), "\n", "a\n"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(LogAppendText(row.log, row.line, row.lineBreak), row.want) << row.name;

  std::string log = "mmoDisplay\n";
  log += LogAppendText(log, "错误代码：1", "\n");
  log += LogAppendText(log, "错误代码：2", "\n");
  EXPECT_EQ(log, "mmoDisplay\n错误代码：1\n错误代码：2\n");
}

TEST(GatewayAddress, HostOrHostAndPort) {
  struct {
    const char* in;
    const char* host;
    int port;
    const char* endpoint;
  } rows[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, "http://127.0.0.1:8080/sdk/send"},
      {"sms.example.com", "sms.example.com", 80, "http://sms.example.com/sdk/send"},
      {"gw:80", "gw", 80, "http://gw/sdk/send"},
      {"my-gw_1:1", "my-gw_1", 1, "http://my-gw_1:1/sdk/send"},
      {"h:65535", "h", 65535, "http://h:65535/sdk/send"},
      {"http://h:80", "h", 80, "http://h/sdk/send"},
      {"HTTP://h:8080/", "h", 8080, "http://h:8080/sdk/send"},
      {"https://sms.example.com", "sms.example.com", 443, "https://sms.example.com/sdk/send"},
      {"https://gw:443", "gw", 443, "https://gw/sdk/send"},
      {"https://127.0.0.1:8443/", "127.0.0.1", 8443, "https://127.0.0.1:8443/sdk/send"},
      {"https://gw:80", "gw", 80, "https://gw:80/sdk/send"},
      // The URL the demo gateway prints, and the send path without a scheme.
      {"http://127.0.0.1:8080/sdk/send", "127.0.0.1", 8080, "http://127.0.0.1:8080/sdk/send"},
      {"gw:8080/sdk/send", "gw", 8080, "http://gw:8080/sdk/send"},
      {"gw:8080/", "gw", 8080, "http://gw:8080/sdk/send"},
      // IPv6 in brackets, which the host keeps out.
      {"[::1]:8080", "::1", 8080, "http://[::1]:8080/sdk/send"},
      {"[::1]", "::1", 80, "http://[::1]/sdk/send"},
      {"https://[2001:db8::1]", "2001:db8::1", 443, "https://[2001:db8::1]/sdk/send"},
      {"https://[::ffff:127.0.0.1]:8443/sdk/send", "::ffff:127.0.0.1", 8443,
       "https://[::ffff:127.0.0.1]:8443/sdk/send"},
  };
  for (const auto& row : rows) {
    const TGatewayAddress a = ParseGatewayAddress(row.in);
    EXPECT_EQ(a.Host, row.host) << row.in;
    EXPECT_EQ(a.Port, row.port) << row.in;
    EXPECT_EQ(a.Target(), "/sdk/send") << row.in;
    EXPECT_EQ(SendEndpoint(a), row.endpoint) << row.in;
  }
  EXPECT_EQ(ParseGatewayAddress("[::1]:8080").HostHeader(), "[::1]:8080");
  EXPECT_EQ(ParseGatewayAddress("https://[::1]").HostHeader(), "[::1]");
}

TEST(GatewayAddress, RejectsWhatIsNotHostOrHostAndPort) {
  struct {
    const char* in;
    const char* why;  // part of the message
  } rows[] = {
      {"", "empty"},
      {":8080", "host is missing"},
      {"h:", "port"},
      {"h:0", "port"},
      {"h:65536", "port"},
      {"h:123456", "port"},
      {"h:-1", "port"},
      {"h:8o", "port"},
      {"h :80", "host"},
      {"h/sdk", "no path other than /sdk/send"},
      {"http://h:80/sdk/send/", "no path other than /sdk/send"},
      {"http://h/SDK/send", "no path other than /sdk/send"},
      {"http://h/sdk/send?x=1", "no path other than /sdk/send"},
      {"http://h?x=1", "host may hold"},
      {"user@h", "host"},
      {"ftp://h:80", "scheme"},
      {"://h", "scheme"},
      {"https://", "host is missing"},
      {"https://:443", "host is missing"},
      {"https://h/sdk", "no path other than /sdk/send"},
      {"https://h//", "no path other than /sdk/send"},
      {"/sdk/send", "host is missing"},
      {"::1", "in brackets"},
      {"2001:db8::1:8080", "in brackets"},
      {"[::1", "closing ]"},
      {"[]:80", "host is missing"},
      {"[gw]:80", "not an IPv6 address"},
      {"[127.0.0.1]:80", "not an IPv6 address"},
      {"[fe80::1%eth0]:80", "not an IPv6 address"},
      {"[::1]x", "only :PORT"},
      {"[::1]:", "port"},
      {"[::1]:65536", "port"},
  };
  for (const auto& row : rows) {
    try {
      ParseGatewayAddress(row.in);
      ADD_FAILURE() << "accepted \"" << row.in << "\"";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(row.why), std::string::npos)
          << row.in << ": " << e.what();
    }
  }
  // A NUL inside the brackets, which the address parser would stop at.
  EXPECT_THROW(ParseGatewayAddress(std::string_view("[::1\0 x]:80", 11)), std::invalid_argument);
}

TEST(MaskTrace, CoversPasswordDigestAndCookies) {
  const std::string request =
      "POST /sdk/send HTTP/1.0\r\n"
      "Connection: keep-alive\r\n"
      "Content-Length: 60\r\n"
      "cookie: sid=abc; t=1\r\n"
      "\r\n"
      "accName=u&accPwd=5EBE2294ECD0E0F08EAB7690D2A6EE69&content=x&xaccPwd=keep&dataTypestring&";
  EXPECT_EQ(MaskTrace(request),
            "POST /sdk/send HTTP/1.0\r\n"
            "Connection: keep-alive\r\n"
            "Content-Length: 60\r\n"
            "cookie: ********\r\n"
            "\r\n"
            "accName=u&accPwd=********&content=x&xaccPwd=keep&dataTypestring&");

  const std::string reply =
      "HTTP/1.1 100 Continue\r\n"
      "Set-Cookie: a=1\r\n"
      "\r\n"
      "HTTP/1.1 200 OK\r\n"
      "Set-Cookie2: b=2;\r\n"
      " Path=/\r\n"
      "Content-Length: 1\n"
      "X-Cookie: shown\r\n"
      "\r\n"
      "0";
  EXPECT_EQ(MaskTrace(reply),
            "HTTP/1.1 100 Continue\r\n"
            "Set-Cookie: ********\r\n"
            "\r\n"
            "HTTP/1.1 200 OK\r\n"
            "Set-Cookie2: ********\r\n"
            " ********\r\n"
            "Content-Length: 1\n"
            "X-Cookie: shown\r\n"
            "\r\n"
            "0");

  // A proxy's CONNECT, then its reply and the gateway's in the tunnel.
  EXPECT_EQ(MaskTrace("CONNECT gw:443 HTTP/1.1\r\nHost: gw:443\r\nProxy-Authorization: Basic YTo=\r\n\r\n"),
            "CONNECT gw:443 HTTP/1.1\r\nHost: gw:443\r\nProxy-Authorization: ********\r\n\r\n");
  EXPECT_EQ(MaskTrace("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.0 200 OK\r\nSet-Cookie: a=1\r\n\r\n0"),
            "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.0 200 OK\r\nSet-Cookie: ********\r\n\r\n0");

  EXPECT_EQ(MaskTrace("accPwd=ABC"), "accPwd=********");  // a bare body
  EXPECT_EQ(MaskTrace("a=1&accPwd="), "a=1&accPwd=********");
}

// The validity check has fast paths (ASCII in blocks of 64, 16 and 8
// bytes, blocks of 16 three-byte sequences, single three-byte sequences);
// on bytes that stress every boundary it agrees with the step function it
// shortcuts, on the longest valid prefix and so on validity.  Texts are
// made of pieces (stray bytes, whole characters, runs of ASCII or Chinese
// long enough for the blocks), at every alignment.
TEST(Utf8, FastCheckAgreesWithTheStepFunction) {
  const unsigned char interesting[] = {0x41, 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                       0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  const std::string pieces[] = {"a", "\xE4\xB8\xAD", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF",
                                "\xE0\x80\x80", "\xED\xA0\x80", "\xC2\x80", "\xF0\x90\x80\x80",
                                std::string(70, 'x'), "中文短信已提交等待网关确认成功了"};
  std::mt19937 random(11);
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % (round < 20000 ? 20 : 12));
    for (int i = 0; i < count; ++i) {
      if (round < 20000 || random() % 3 == 0) {
        text += static_cast<char>(interesting[random() % sizeof interesting]);
      } else {
        text += pieces[random() % std::size(pieces)];
      }
    }
    std::size_t want = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      const utf8::TStep step = utf8::Next(text, pos);
      if (!step.Valid) break;
      pos += step.Length;
      want = pos;
    }
    ASSERT_EQ(utf8::ValidPrefix(text), want) << testing::PrintToString(text);
    ASSERT_EQ(utf8::IsValid(text), want == text.size()) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace tarvik
