// SPDX-License-Identifier: Apache-2.0
// What a broken or malicious gateway can do, and the defined outcome of
// each: overlong lines, bad chunk sizes and lengths, folded headers, odd
// 1xx replies, resets, early closes, a stalling failed body and odd cookies.
//
// Every row runs three ways: the reply sent whole, one byte per segment, and
// cut short (the gateway closes after a prefix).  Each way has one exact
// outcome, and every way ends: the gateway always closes or resets, so a
// client that waits for more than the rules allow gets a wrong outcome
// instead of a hang.
//
// The table runs twice, over plain TCP and inside TLS (one byte per record
// when bytewise), with the same outcomes: TLS is only a byte transport under
// the protocol code, and the TLS gateway's close is close_notify then FIN.
// The differences: a secure cookie goes out on https only, and a close
// without close_notify (a cut) is a clean end on plain TCP only.
//
// And it runs in both of the client's framing modes: as the window uses it,
// a reply whose body falls short of its framing (a Content-Length the
// gateway closes before, a chunk size that is not hexadecimal) gives what
// arrived, told as cut short; with StrictFraming, as the command-line
// sender uses it, the same reply fails with that message instead, and
// every other outcome stays as it is.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/tls_gateway.h"
#include "tests/loopback/loopback_support.h"

namespace tarvik::loopback {
namespace {

using fixture::TFakeGateway;
using fixture::TScript;
using fixture::TTlsGateway;

constexpr std::size_t kLimit = 16384;  // longest line accepted, before its LF
constexpr TUnixTime kNow = 1'700'000'000;

// What the gateway does once the reply bytes are out.
enum class TEnding {
  Close,     // FIN (over TLS: close_notify, then FIN)
  CutTls,    // FIN (over TLS without close_notify: a cut)
  Reset,     // RST
  HoldOpen,  // nothing, until the client closes (at most 10 s), then FIN
};

struct THostileCase {
  std::string Name;
  std::string Reply;
  TEnding Ending;
  TOutcome Whole;  // sent whole or byte by byte
  std::size_t CutAt;
  TOutcome Cut;  // the first CutAt bytes, then FIN
  // The Cookie value of the following request (empty: no Cookie line);
  // nullopt: not checked.
  std::optional<std::string> NextCookie = std::nullopt;
  bool Slow = false;  // waits out the read limit (or is large): not run byte by byte
  // NextCookie on https, where it differs.
  std::optional<std::string> NextCookieOverTls = std::nullopt;
  std::uint64_t MaxReplyBytes = kDefaultMaxBodyBytes;
  // Whole on https, where it differs (a cut stream).
  std::optional<TOutcome> WholeOverTls = std::nullopt;
};

enum class TMode { Whole, Bytewise, Cut };
enum class TFraming { Lenient, Strict };
enum class TWire { Plain, Tls };

struct THostileParam {
  THostileCase Case;
  TMode Mode;
  TWire Wire;
  TFraming Framing;
};
// gtest shows a parameter in test lists and failures; the row name is enough.
void PrintTo(const THostileParam& p, std::ostream* os) { *os << p.Case.Name; }

const std::string kOk = "HTTP/1.0 200 OK\r\n";
const std::string kChunked = kOk + "Transfer-Encoding: chunked\r\n\r\n";

// `prefix` padded with 'x' to `length` bytes.
std::string Padded(const std::string& prefix, std::size_t length) {
  return prefix + std::string(length - prefix.size(), 'x');
}

// A line of `bytesBeforeLf` bytes before its LF (the CR, when there is
// one, counted), placed after `before` and followed by `after`; lines up to
// the limit pass, longer ones fail, also when the gateway closes or stops
// right after the line's first kLimit + 1 bytes.
void AddLineLengthCases(std::vector<THostileCase>& cases, const std::string& where, const std::string& before,
                        const std::string& linePrefix, const std::string& after, const TOutcome& fits,
                        const TOutcome& cutAtLimit) {
  for (bool cr : {true, false}) {
    for (std::size_t bytes : {kLimit, kLimit + 1}) {
      std::string line = Padded(linePrefix, cr ? bytes - 1 : bytes) + (cr ? "\r\n" : "\n");
      bool over = bytes > kLimit;
      cases.push_back({where + std::to_string(bytes) + (cr ? "WithCr" : "WithoutCr"), before + line + after,
                       TEnding::Close, over ? TOutcome::Fail(kMaxLine) : fits, before.size() + bytes,
                       over ? TOutcome::Fail(kMaxLine) : cutAtLimit});
    }
  }
}

std::string CookieReply(const std::string& setCookie) {
  return kOk + "Set-Cookie: " + setCookie + "\r\nContent-Length: 2\r\n\r\nOK";
}

void AddCookieCase(std::vector<THostileCase>& cases, const std::string& name, const std::string& setCookie,
                   const std::string& sent, std::optional<std::string> sentOverTls = std::nullopt) {
  std::string reply = CookieReply(setCookie);
  // Cut after the Set-Cookie line: the header block ends there, its cookie
  // is stored all the same.
  std::size_t cut = reply.find("Content-Length");
  cases.push_back({name, reply, TEnding::Close, TOutcome::Body("OK"), cut, TOutcome::Fail(kUndefinedSituation), sent,
                   false, std::move(sentOverTls)});
}

std::vector<THostileCase> HostileCases() {
  std::vector<THostileCase> c;
  const TOutcome closed = TOutcome::Fail(kClosedGracefully);

  // Line lengths at the limit, in the status line, a header and a chunk size.
  AddLineLengthCases(c, "StatusLine", "", "HTTP/1.0 200 ", "Content-Length: 2\r\n\r\nOK", TOutcome::Body("OK"), closed);
  AddLineLengthCases(c, "Header", kOk + "Content-Length: 2\r\n", "X-Pad: ", "\r\nOK", TOutcome::Body("OK"),
                     TOutcome::Fail(kUndefinedSituation));
  AddLineLengthCases(c, "ChunkSizeLine", kChunked, "5 ", "hello\r\n0\r\n\r\n", TOutcome::Body("hello"), closed);
  c.push_back({"OverlongLineHeldOpen", std::string(kLimit + 1, 'x'), TEnding::HoldOpen, TOutcome::Fail(kMaxLine), kLimit,
               closed});

  // Chunk sizes.
  const auto notHex = [](const std::string& body) {
    return TOutcome::Body(body, "Reply cut short: " + std::to_string(body.size()) +
                                    " bytes arrived, then a chunk size that is not a hexadecimal number");
  };
  c.push_back({"ChunkSizeNegative", kChunked + "-5\r\nhello\r\n0\r\n\r\n", TEnding::Close, notHex(""),
               kChunked.size() + 4, closed});
  c.push_back({"ChunkSizeNotHex", kChunked + "zz\r\n\r\n", TEnding::Close, notHex(""), kChunked.size() + 4, closed});
  c.push_back({"ChunkSizeNotHexAfterData", kChunked + "2\r\nhi\r\nzz\r\n\r\n", TEnding::Close, notHex("hi"),
               kChunked.size() + 11, closed});
  c.push_back({"ChunkSizeEmpty", kChunked + "2\r\nhi\r\n\r\n\r\n", TEnding::Close, notHex("hi"), kChunked.size() + 9,
               closed});
  // Extensions after the size are skipped: a one-byte chunk "0".
  c.push_back({"ChunkExtension", kChunked + "1;ext=1\r\n0\r\n0\r\n\r\n", TEnding::Close, TOutcome::Body("0"),
               kChunked.size() + 10, closed});
  c.push_back({"ChunkExtensionsAfterBlanks", kChunked + "3 ;a=1\r\nabc\r\n2\t; b=\"x;y\"\r\nde\r\n0;z\r\n\r\n",
               TEnding::Close, TOutcome::Body("abcde"), kChunked.size() + 16, closed});
  c.push_back({"ChunkSizeOverflows", kChunked + "ffffffffffffffffffff\r\nabc", TEnding::Close, closed,
               kChunked.size() + 10, closed});
  c.push_back({"ChunkedCutWithoutCloseNotify", kChunked + "5\r\nhel", TEnding::CutTls, closed, kChunked.size() + 2,
               closed});
  c.push_back({"ChunkSizeMaxInt64", kChunked + "7fffffffffffffff\r\nabc", TEnding::Close, closed, kChunked.size() + 5, closed});
  c.push_back({"ChunkSizeMaxUint64", kChunked + "ffffffffffffffff\r\nabc", TEnding::Close, closed, kChunked.size() + 5, closed});
  c.push_back({"ChunkCutShort", kChunked + "5\r\nhel", TEnding::Close, closed, kChunked.size() + 2, closed});
  c.push_back({"ChunkedWithoutFinalLine", kChunked + "5\r\nhello\r\n0\r\n", TEnding::Close, closed, kChunked.size() + 8,
               closed});
  c.push_back({"ChunkDataLongerThanItsSize", kChunked + "3\r\nabcdef\r\n0\r\n\r\n", TEnding::Close, TOutcome::Body("abc"),
               kChunked.size() + 6, closed});

  // Content-Length values: anything but a non-negative number counts as
  // absent, so the body runs to the close; one past 64 bits does too.  The
  // largest 64-bit one is a length that the close falls short of.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"ContentLengthNegative", "-5"},
           {"ContentLengthNotANumber", "abc"},
           {"ContentLengthTrailingGarbage", "3x"},
           {"ContentLengthHuge", "99999999999999999999999"},
           {"ContentLengthMaxInt64", "9223372036854775807"},
           {"ContentLengthRepeatedFirstInvalid", "x\r\nContent-Length: 3"}}) {
    std::string reply = kOk + "Content-Length: " + value + "\r\n\r\nabcdef";
    const bool length = name == "ContentLengthMaxInt64";
    const auto body = [&](const std::string& bytes) {
      return TOutcome::Body(bytes, length ? LengthCutShort(bytes.size(), 9223372036854775807u) : "");
    };
    c.push_back({name, reply, TEnding::Close, body("abcdef"), reply.size() - 3, body("abc")});
  }
  {
    std::string reply = kOk + "Content-Length: 3\r\nContent-Length: 10\r\n\r\nabcdefghij";
    c.push_back({"ContentLengthRepeatedFirstWins", reply, TEnding::Close, TOutcome::Body("abc"), reply.size() - 8,
                 TOutcome::Body("ab", LengthCutShort(2, 3))});
  }
  // Fewer bytes than the Content-Length, then the close: what arrived, told
  // as cut short; over TLS the cut without close_notify is named too.
  {
    std::string reply = kOk + "Content-Length: 10\r\n\r\n0";
    c.push_back({"ContentLengthShortfall", reply, TEnding::Close, TOutcome::Body("0", LengthCutShort(1, 10)),
                 reply.size() - 1, TOutcome::Body("", LengthCutShort(0, 10))});
    c.push_back({"ContentLengthShortfallCutTls", reply, TEnding::CutTls, TOutcome::Body("0", LengthCutShort(1, 10)),
                 reply.size() - 1, TOutcome::Body("", LengthCutShort(0, 10)), std::nullopt, false, std::nullopt,
                 kDefaultMaxBodyBytes, TOutcome::Body("0", LengthCutShort(1, 10, true))});
  }
  {
    std::string reply = kOk + "Content-Length: 2\r\n\r\nOK";
    c.push_back({"ContentLengthCompleteThenCutTls", reply, TEnding::CutTls, TOutcome::Body("OK"), reply.size() - 1,
                 TOutcome::Body("O", LengthCutShort(1, 2))});
  }
  // Read to the close, the close is the end: a cut stream is no end.
  {
    std::string reply = kOk + "\r\nabc";
    c.push_back({"UntilCloseCutTls", reply, TEnding::CutTls, TOutcome::Body("abc"), reply.size() - 1,
                 TOutcome::Body("ab"), std::nullopt, false, std::nullopt, kDefaultMaxBodyBytes, closed});
  }

  // Folded headers.
  {
    std::string reply = kOk + "Content-Length:\r\n 3\r\n\r\nabcdef";
    c.push_back({"FoldedContentLength", reply, TEnding::Close, TOutcome::Body("abc"), reply.size() - 5,
                 TOutcome::Body("a", LengthCutShort(1, 3))});
  }
  {
    std::string reply = kOk + "Location:\r\n\t/elsewhere\r\nContent-Length: 2\r\n\r\nOK";
    // Cut after the continuation: the Location is complete, and a Location
    // fails the reply before the cut header block is looked at.
    c.push_back({"FoldedLocation", reply, TEnding::Close, TOutcome::Status("HTTP/1.0 200 OK", 200, "OK"),
                 reply.find("Content-Length"), TOutcome::Status("HTTP/1.0 200 OK", 200, "")});
  }
  c.push_back({"ContinuationWithoutAHeader", kOk + " stray\r\nContent-Length: 2\r\n\r\nOK", TEnding::Close,
               TOutcome::Body("OK"), kOk.size() + 3, closed});

  // 1xx replies: only 100 is skipped.
  {
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nContent-Length: 3\r\n\r\nabc";
    c.push_back({"Status101", reply, TEnding::Close, TOutcome::Status("HTTP/1.1 101 Switching Protocols", 101, "abc"),
                 reply.size() - 2, TOutcome::Status("HTTP/1.1 101 Switching Protocols", 101, "a")});
  }
  c.push_back({"Status199", "HTTP/1.0 199 Odd\r\n\r\nrest", TEnding::Close, TOutcome::Status("HTTP/1.0 199 Odd", 199, "rest"),
               18, closed});
  c.push_back({"ContinueThenClose", "HTTP/1.1 100 Continue\r\n\r\n", TEnding::Close, closed, 10, closed});
  c.push_back({"ContinueTwice",
               "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX: y\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nOK",
               TEnding::Close, TOutcome::Body("OK"), 25, closed});

  // Resets: a socket error, unless the body was complete before it.
  c.push_back({"ResetInContentLengthBody", kOk + "Content-Length: 10\r\n\r\nabcd", TEnding::Reset, TOutcome::Fail(kReset),
               kOk.size() + 24, TOutcome::Body("ab", LengthCutShort(2, 10))});
  c.push_back({"ResetAfterCompleteBody", kOk + "Content-Length: 4\r\n\r\nabcd", TEnding::Reset, TOutcome::Body("abcd"),
               kOk.size() + 23, TOutcome::Body("ab", LengthCutShort(2, 4))});
  c.push_back({"ResetInBodyUntilClose", kOk + "\r\nabcd", TEnding::Reset, TOutcome::Fail(kReset), kOk.size() + 4,
               TOutcome::Body("ab")});
  c.push_back({"ResetInHeaders", kOk + "Server: x\r\n", TEnding::Reset, TOutcome::Fail(kReset), kOk.size() + 11,
               TOutcome::Fail(kUndefinedSituation)});
  c.push_back({"ResetInChunkedBody", kChunked + "5\r\nhel", TEnding::Reset, TOutcome::Fail(kReset), kChunked.size() + 6, closed});
  {
    std::string reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 10\r\n\r\nab";
    c.push_back({"ResetInFailedBody", reply, TEnding::Reset, TOutcome::Fail(kReset), reply.size(),
                 TOutcome::Status("HTTP/1.0 404 Not Found", 404, "ab")});
  }

  // Closes before the status line is complete.
  c.push_back({"CloseBeforeStatusLine", "", TEnding::Close, closed, 0, closed});
  c.push_back({"CloseInStatusLine", "HTTP/1.0 20", TEnding::Close, closed, 4, closed});

  // A failed reply whose body stops arriving.
  {
    std::string reply = "HTTP/1.0 500 Oops\r\nContent-Length: 10\r\n\r\nabc";
    c.push_back({"FailedBodyStalls", reply, TEnding::HoldOpen, TOutcome::Fail(kReadTimeout), reply.size(),
                 TOutcome::Status("HTTP/1.0 500 Oops", 500, "abc"), std::nullopt, true});
  }

  // Bytes passed through untouched.
  {
    static constexpr char kNulReply[] = "X-Nul: a\0b\r\nContent-Length: 3\r\n\r\na\0b";
    std::string reply = kOk + std::string(kNulReply, sizeof kNulReply - 1);
    c.push_back({"NulBytes", reply, TEnding::Close, TOutcome::Body(std::string("a\0b", 3)), reply.size() - 1,
                 TOutcome::Body(std::string("a\0", 2), LengthCutShort(2, 3))});
  }

  // Replies too large: the body (5 bytes here, then the default 1 MiB) and
  // the head (256 header lines, 64 KiB over all header blocks) in bytes
  // received.  The client stops by itself: the gateway holds the rest open.
  const TOutcome tooLarge = TOutcome::Fail(kReplyTooLarge);
  {
    std::string reply = kOk + "\r\nabcdef";
    c.push_back({"BodyOverLimitUntilClose", reply, TEnding::HoldOpen, tooLarge, reply.size() - 1,
                 TOutcome::Body("abcde"), std::nullopt, false, std::nullopt, 5});
  }
  {
    std::string reply = kChunked + "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
    c.push_back({"BodyOverLimitChunked", reply, TEnding::Close, tooLarge, kChunked.size() + 12, closed, std::nullopt,
                 false, std::nullopt, 5});
  }
  {
    std::string reply = kOk + "Content-Length: 4611686018427387904\r\n\r\nabcde";
    c.push_back({"BodyAnnouncedOverLimitCutShort", reply, TEnding::Close,
                 TOutcome::Body("abcde", LengthCutShort(5, 4611686018427387904)), reply.size() - 2,
                 TOutcome::Body("abc", LengthCutShort(3, 4611686018427387904)), std::nullopt, false, std::nullopt, 5});
  }
  {
    std::string reply = "HTTP/1.0 500 Oops\r\nContent-Length: 6\r\n\r\nabcdef";
    c.push_back({"FailedBodyOverLimit", reply, TEnding::HoldOpen, tooLarge, reply.size() - 1,
                 TOutcome::Status("HTTP/1.0 500 Oops", 500, "abcde"), std::nullopt, false, std::nullopt, 5});
  }
  {
    std::string reply = kOk + "\r\n" + std::string(kDefaultMaxBodyBytes + 1, 'x');
    c.push_back({"BodyOverDefaultLimit", reply, TEnding::HoldOpen, tooLarge, reply.size() - 1,
                 TOutcome::Body(std::string(kDefaultMaxBodyBytes, 'x')), std::nullopt, true});
  }
  {
    std::string lines;
    for (int i = 0; i < 257; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
    std::string reply = kOk + lines + "Content-Length: 2\r\n\r\nOK";
    c.push_back({"HeaderLinesOverLimit", reply, TEnding::HoldOpen, tooLarge, reply.find("X-256"),
                 TOutcome::Fail(kUndefinedSituation)});
  }
  {
    std::string continues;
    while (continues.size() <= 64 * 1024) continues += "HTTP/1.1 100 Continue\r\n\r\n";
    std::string reply = continues + kOk + "Content-Length: 2\r\n\r\nOK";
    c.push_back({"HeadOverLimitIn100Replies", reply, TEnding::HoldOpen, tooLarge, 64 * 1024 - 25, closed, std::nullopt,
                 true});
  }

  // Cookies, checked on the request that follows.
  AddCookieCase(c, "CookieForeignDomain", "sid=1; Path=/; Domain=example.com", "");
  AddCookieCase(c, "CookieDomainSuffixOfAnAddress", "sid=1; Path=/; Domain=0.0.1", "");
  AddCookieCase(c, "CookieSecure", "sid=1; Path=/; secure", "", "sid=1");
  AddCookieCase(c, "CookieEmptyValue", "sid=; Path=/", "");
  AddCookieCase(c, "CookieWithoutEquals", "garbage; Path=/", "");
  AddCookieCase(c, "CookieOnlySeparators", ";;; ;", "");
  AddCookieCase(c, "CookieExpired", "sid=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:10 GMT", "");
  AddCookieCase(c, "CookieMaxAge", "sid=1; Path=/; Max-Age=60", "sid=1");
  AddCookieCase(c, "CookieMaxAgeNegative", "sid=1; Path=/; Max-Age=-1", "sid=1");
  AddCookieCase(c, "CookieMaxAgeHuge", "sid=1; Path=/; Max-Age=99999999999999999999", "sid=1");
  AddCookieCase(c, "CookieMaxAgeMaxInt64", "sid=1; Path=/; Max-Age=9223372036854775807", "sid=1");
  return c;
}

std::vector<THostileParam> HostileParams(TWire wire) {
  std::vector<THostileParam> params;
  for (TFraming framing : {TFraming::Lenient, TFraming::Strict}) {
    for (const THostileCase& c : HostileCases()) {
      params.push_back({c, TMode::Whole, wire, framing});
      if (!c.Slow) params.push_back({c, TMode::Bytewise, wire, framing});
      params.push_back({c, TMode::Cut, wire, framing});
    }
  }
  return params;
}

std::string ParamName(const ::testing::TestParamInfo<THostileParam>& info) {
  const char* mode = info.param.Mode == TMode::Whole ? "Whole" : info.param.Mode == TMode::Bytewise ? "Bytewise" : "Cut";
  return info.param.Case.Name + "_" + mode + (info.param.Framing == TFraming::Strict ? "_Strict" : "");
}

// The outcome under StrictFraming: a body cut short fails with what the
// lenient outcome tells of it.
TOutcome Strict(const TOutcome& lenient) {
  if (lenient.Kind == TOutcome::TKind::Body && !lenient.CutShort.empty()) return TOutcome::Fail(lenient.CutShort);
  return lenient;
}

class HostileGateway : public ::testing::TestWithParam<THostileParam> {};

TEST_P(HostileGateway, DefinedOutcome) {
  const THostileCase& row = GetParam().Case;
  const TMode mode = GetParam().Mode;
  ASSERT_LE(row.CutAt, row.Reply.size());

  TScript script;
  if (mode == TMode::Cut) {
    script.Send(row.Reply.substr(0, row.CutAt)).Close();
  } else {
    script.Send(row.Reply, mode == TMode::Bytewise ? 1 : 0);
    switch (row.Ending) {
      case TEnding::Close:
        script.Close();
        break;
      case TEnding::CutTls:
        script.CloseWithoutNotify();
        break;
      case TEnding::Reset:
        script.Reset();
        break;
      case TEnding::HoldOpen:
        script.KeepOpen(10000).Close();
        break;
    }
  }
  const bool tls = GetParam().Wire == TWire::Tls;
  std::unique_ptr<TFakeGateway> gateway =
      tls ? std::make_unique<TTlsGateway>() : std::make_unique<TFakeGateway>();
  TFakeGateway& gw = *gateway;
  gw.Enqueue(script);
  TIdHTTP http;
  http.Now = [] { return kNow; };
  if (tls) http.CaFile = TTlsGateway::CaFile();
  http.MaxReplyBytes = row.MaxReplyBytes;
  const bool strict = GetParam().Framing == TFraming::Strict;
  http.StrictFraming = strict;

  const TOutcome& whole = tls && row.WholeOverTls ? *row.WholeOverTls : row.Whole;
  const TOutcome& lenient = mode == TMode::Cut ? row.Cut : whole;
  EXPECT_EQ(Post(http, gw.Url()), strict ? Strict(lenient) : lenient);
  EXPECT_FALSE(http.Connected());

  const std::optional<std::string>& nextCookie = tls && row.NextCookieOverTls ? row.NextCookieOverTls : row.NextCookie;
  if (nextCookie) {
    EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));
    ASSERT_EQ(gw.Requests().size(), 2u);
    std::optional<std::string> expected;
    if (!nextCookie->empty()) expected = *nextCookie;
    EXPECT_EQ(HeaderOf(gw.Requests()[1], "Cookie"), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, HostileGateway, ::testing::ValuesIn(HostileParams(TWire::Plain)), ParamName);
INSTANTIATE_TEST_SUITE_P(Tls, HostileGateway, ::testing::ValuesIn(HostileParams(TWire::Tls)), ParamName);

}  // namespace
}  // namespace tarvik::loopback
