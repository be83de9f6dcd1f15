// SPDX-License-Identifier: Apache-2.0
#include "gateway/reply_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "gateway/cookies.h"
#include "gateway/errors.h"

namespace tarvik {
namespace {

// Checks how an HTTP reply is parsed and read, from single lines up to whole replies with their
// keep-alive flag, wait limits and cookies. Small tables test the line parsers and the framing
// choice on their own. The large table in ReplyCases drives the ReadReplyCase tests, where Outcome
// runs ReadReply on a byte source and turns its return value or exception into one comparable
// TOutcome. The last tests use sources that record timeouts or bytes served, because those effects
// do not show in the reply itself.
const std::string kClosed = "Connection Closed Gracefully.";
const std::string kUndefined = "Undefined situation";
const std::string kMaxLine = "Max line length exceeded.";
const std::string kTooLarge = "Reply too large";

// ---------------------------------------------------------------- status code

TEST(ParseStatusCode, Table) {
  // A code of -1 stands for a status that cannot be read as a number. The two rows around
  // 2147483647 pin the edge of a 32-bit int: the largest value passes, and one more gives -1
  // instead of wrapping to a negative code.
  const struct {
    const char* Line;
    int Code;
  } rows[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.0 404 Not Found", 404},
      {"HTTP/1.1   302   Found", 302},
      {"HTTP/1.1 204", 204},
      {"HTTP/1.1 200 \t", 200},
      {"HTTP/1.1 abc", -1},
      {"HTTP/1.1 2OO OK", -1},
      {"HTTP/1.1 -200 OK", -1},
      {"HTTP/1.1 2147483647 X", 2147483647},
      {"HTTP/1.1 2147483648 X", -1},
      {"HTTP/1.1 99999999999999999999999 X", -1},
      {"HTTP/1.1 ", -1},
      {"garbage", -1},
      {"", -1},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseStatusCode(row.Line), row.Code) << row.Line;
}

// -------------------------------------------------------------------- framing

THeaderList Headers(std::initializer_list<const char*> lines) {
  // Lines go in one by one in the order given, and the order matters: a line that starts with a
  // blank continues the one before it, as in the length_folded row.
  THeaderList h;
  for (const char* line : lines) h.AddLine(line);
  return h;
}

// A usable length above zero wins over chunked, while a zero length gives way to it. A length that
// is not a plain number in the 64-bit range counts as absent, so the choice falls to chunked or to
// reading until close. Header names match in any case, but the value "chunked" must be in lower
// case.
TEST(DecideFraming, Table) {
  using K = TFramingKind;
  const struct {
    const char* Name;
    THeaderList Headers;
    TFramingKind Kind;
    // Compared only for rows of kind ContentLength; the 0 in the other rows is a filler.
    std::uint64_t Length;
  } rows[] = {
      {"nothing", Headers({"Server: x"}), K::UntilClose, 0},
      {"length", Headers({"Content-Length: 5"}), K::ContentLength, 5},
      {"length_trimmed_any_case", Headers({"content-length:   7  "}), K::ContentLength, 7},
      {"length_folded", Headers({"Content-Length:", " 4"}), K::ContentLength, 4},
      {"first_length_counts", Headers({"Content-Length: 2", "Content-Length: 9"}), K::ContentLength, 2},
      {"length_largest", Headers({"Content-Length: 18446744073709551615"}), K::ContentLength, UINT64_MAX},
      {"length_zero", Headers({"Content-Length: 0"}), K::Empty, 0},
      {"length_beats_chunked", Headers({"Transfer-Encoding: chunked", "Content-Length: 5"}), K::ContentLength, 5},
      {"zero_length_and_chunked", Headers({"Content-Length: 0", "Transfer-Encoding: chunked"}), K::Chunked, 0},
      {"chunked", Headers({"Transfer-Encoding: chunked"}), K::Chunked, 0},
      {"chunked_in_list", Headers({"Transfer-Encoding: gzip, chunked"}), K::Chunked, 0},
      {"chunked_capitalised_is_not", Headers({"Transfer-Encoding: Chunked"}), K::UntilClose, 0},
      {"length_not_a_number", Headers({"Content-Length: 5x"}), K::UntilClose, 0},
      {"length_negative", Headers({"Content-Length: -1"}), K::UntilClose, 0},
      {"length_overflow", Headers({"Content-Length: 18446744073709551616"}), K::UntilClose, 0},
      {"invalid_length_then_chunked", Headers({"Content-Length: abc", "Transfer-Encoding: chunked"}), K::Chunked, 0},
  };
  for (const auto& row : rows) {
    const TBodyFraming f = DecideFraming(row.Headers);
    EXPECT_EQ(f.Kind, row.Kind) << row.Name;
    // The length means something only under ContentLength framing, so what DecideFraming leaves in
    // it for the other kinds is not pinned here.
    if (row.Kind == K::ContentLength) {
      EXPECT_EQ(f.Length, row.Length) << row.Name;
    }
  }
}

TEST(ParseChunkSize, Table) {
  const struct {
    const char* Line;
    // nullopt marks a line that is no chunk size, which must stay distinct from 0, the size that
    // ends a chunked body. The digits may be followed by the line's end, a semicolon, a space or a
    // tab, so "1 ;ext" gives 1 but "5x" gives nullopt. Sixteen f digits are 2^64 - 1 and still
    // fit; a 1 with sixteen zeros is 2^64 and does not.
    std::optional<std::uint64_t> Size;
  } rows[] = {
      {"5", 5},
      {"a", 10},
      {"Ff", 255},
      {"0", 0},
      {"000000000000000000001", 1},  // leading zeros do not overflow
      {"ffffffffffffffff", UINT64_MAX},
      {"10000000000000000", std::nullopt},
      {"1;ext=1", 1},
      {"1 ;ext", 1},
      {"1\t;ext", 1},
      {"1 anything after a space", 1},
      {"0;last", 0},
      {"", std::nullopt},
      {";ext", std::nullopt},
      {" 1", std::nullopt},
      {"zz", std::nullopt},
      {"-5", std::nullopt},
      {"0x5", std::nullopt},
      {"5x", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseChunkSize(row.Line), row.Size) << row.Line;
}

TEST(CutShort, MessageSaysHowMuchArrived) {
  using K = TCutShort::TKind;
  // The extra parentheses are needed: without them the preprocessor would split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ((TCutShort{K::LengthShort, 1, 10}.Message()), "Reply cut short: 1 of 10 bytes arrived");
  EXPECT_EQ((TCutShort{K::LengthShort, 0, 10, true}.Message()),
            "Reply cut short: 0 of 10 bytes arrived (the TLS stream ended without close_notify)");
  // This kind has no announced total to report, so the third member is left at its default and the
  // message gives just the bytes that arrived.
  EXPECT_EQ((TCutShort{K::ChunkSizeNotHex, 5}.Message()),
            "Reply cut short: 5 bytes arrived, then a chunk size that is not a hexadecimal number");
}

TEST(HeaderList, FoldingCaseAndRepeats) {
  // The second and third lines start with blanks, so they fold into the first X-A; each is trimmed
  // and joined with a single space.
  const THeaderList h = Headers({"X-A: one", "\t two ", "  three", "set-cookie: a=1", "X-A: later",
                                 "Set-Cookie: b=2", "NoColonLine"});
  // Value gives the first header of that name, so the later "X-A: later" does not replace or
  // extend it.
  EXPECT_EQ(h.Value("x-a"), "one two three");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Value("Missing"), std::nullopt);
  // A line without a colon is kept as a name with an empty value, which differs from the nullopt
  // of a header that is not there.
  EXPECT_EQ(h.Value("NoColonLine"), "");
}

// ---------------------------------------------------------------- ReadReply

struct TOutcome {
  // The order of these names must match the kinds array in operator<<, which is indexed by the
  // enum's value.
  enum class TKind { Body, Status, Failure } Kind;
  std::string Message;  // failure message or status line
  // Stays 0 for a body or a failure. For a status failure it is the parsed code, or -1 when the
  // status line has no readable one.
  int Code = 0;
  std::string Body;     // success body or the failed reply's body
  std::optional<TCutShort> CutShort = std::nullopt;  // success: how the body fell short
  // CutShort takes part in the comparison, so a reply with the right bytes still fails its test if
  // the reader wrongly reports it as complete or as short.
  bool operator==(const TOutcome&) const = default;
};

TOutcome Ok(std::string body) { return {TOutcome::TKind::Body, "", 0, std::move(body)}; }
// A body short of its framing: `arrived` bytes of `announced` (Content-Length).
TOutcome Short(std::string body, std::uint64_t announced) {
  // The size must be taken before the return statement: the braces are evaluated left to right, so
  // by the time TCutShort is built the string has already been moved from.
  const std::uint64_t arrived = body.size();
  return {TOutcome::TKind::Body, "", 0, std::move(body), TCutShort{TCutShort::TKind::LengthShort, arrived, announced}};
}
// A body that ended at a chunk-size line that is not hexadecimal.
TOutcome NotHex(std::string body) {
  // Taken before the move for the same reason as in Short.
  const std::uint64_t arrived = body.size();
  return {TOutcome::TKind::Body, "", 0, std::move(body), TCutShort{TCutShort::TKind::ChunkSizeNotHex, arrived}};
}
// The line is the exception's what() text without its line end, and the body is what arrived after
// the failed reply's head.
TOutcome Status(std::string line, int code, std::string body = "") {
  return {TOutcome::TKind::Status, std::move(line), code, std::move(body)};
}
// A failure expects an empty body: bytes received before it are not part of the outcome, even when
// whole chunks had come in.
TOutcome Fails(std::string message) { return {TOutcome::TKind::Failure, std::move(message), 0, ""}; }

// GoogleTest picks this operator up to print both sides when an EXPECT_EQ on outcomes fails.
std::ostream& operator<<(std::ostream& os, const TOutcome& o) {
  static const char* kinds[] = {"body", "status failure", "failure"};
  os << kinds[static_cast<int>(o.Kind)] << " [" << o.Message << "] code " << o.Code << " body [" << o.Body << "]";
  if (o.CutShort) os << " " << o.CutShort->Message();
  return os;
}

// Runs ReadReply once and folds its ways of ending into a value: a returned reply becomes Body, an
// HTTP status failure becomes Status, and another library error becomes Failure. An exception of
// an unrelated type is not caught and fails the test.
TOutcome Outcome(TByteSource& source, bool* keepAlive = nullptr,
                 std::uint64_t maxBody = kDefaultMaxBodyBytes) {
  TReplyLimits limits;
  limits.MaxBodyBytes = maxBody;
  TReplyEffects effects;
  effects.KeepAlive = true;  // whatever it was, the reader sets it on every way out
  // Runs on each path after ReadReply has ended, because the effects are filled in through the
  // pointer even when the call throws.
  const auto keep = [&] {
    if (keepAlive) *keepAlive = effects.KeepAlive;
  };
  // The handler for EHttpProtocolError has to stand first. It is also an EIdException, as the
  // cookie test relies on for its 404 reply, so the other order would turn status failures into
  // plain failures and lose their code and body.
  try {
    TReply reply = ReadReply(source, limits, &effects);
    keep();
    TOutcome ok = Ok(std::move(reply.Body));
    ok.CutShort = reply.CutShort;
    return ok;
  } catch (const EHttpProtocolError& e) {
    keep();
    return Status(e.what(), e.ErrorCode(), e.ErrorMessage());
  } catch (const EIdException& e) {
    keep();
    return Fails(e.what());
  }
}

// The step goes to the memory source and sets how the bytes are split over Read calls: the tests
// pass 0 for the whole reply and 1 or 7 for small pieces.
TOutcome Outcome(const std::string& raw, std::size_t step, bool* keepAlive = nullptr,
                 std::uint64_t maxBody = kDefaultMaxBodyBytes) {
  TMemoryByteSource source(raw, step);
  return Outcome(source, keepAlive, maxBody);
}

struct TReplyCase {
  // Also becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* Name;
  std::string Raw;
  TOutcome Want;
  // The value expected in TReplyEffects after reading. A keep-alive header alone does not make it
  // true: in keep_alive_but_closed the body runs until close, so the connection cannot be used
  // again.
  bool KeepAlive = false;
  // The reply ends by its own framing, so bytes after it change nothing.
  bool SelfDelimited = false;
  // Rows fill the members by position, so a row that sets CutStride has to spell out this limit as
  // well, even at its default.
  std::uint64_t MaxBody = kDefaultMaxBodyBytes;
  // Every how many bytes a cut is tried (a long head would take too long
  // one byte at a time); the last bytes are always tried.
  std::size_t CutStride = 1;
};

// Makes GoogleTest print a case by its name instead of dumping the bytes of the struct.
void PrintTo(const TReplyCase& c, std::ostream* os) { *os << c.Name; }

// The count includes the CR but not the LF. For 16384 and the 13 bytes of "HTTP/1.1 200 " it adds
// 16370 x's, and 13 + 16370 + 1 for the CR is 16384. The start must be shorter than the count, or
// the unsigned subtraction wraps.
std::string LongLine(std::size_t bytesBeforeLf, const std::string& start) {
  std::string line = start + std::string(bytesBeforeLf - start.size() - 1, 'x') + "\r\n";
  return line;
}

// `count` header lines "X-N: v".
std::string HeaderLines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  return lines;
}

// A 200 head of exactly `bytes` bytes (status line, Content-Length: 1,
// padding lines below the line limit, the empty line), then the body "z".
std::string HeadOfSize(std::size_t bytes) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n";
  while (head.size() + 2 < bytes) {
    // The room still to fill, with 2 bytes held back for the empty line. For 65536 bytes it starts
    // at 65498, which gives four lines of 16000 and a last one of 1498.
    const std::size_t left = bytes - 2 - head.size();
    // 16000 keeps each line under the line limit, so that only the head's limit is tested. If
    // 16003 bytes are left, a full line would leave 3; cutting it to 15995 leaves 8, enough for
    // one more line.
    std::size_t line = std::min<std::size_t>(16000, left);
    if (left - line != 0 && left - line < 5) line -= 5;  // the last line needs room for "X: " and CR LF
    head += "X: " + std::string(line - 5, 'x') + "\r\n";
  }
  return head + "\r\nz";
}

std::vector<TReplyCase> ReplyCases() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  // Ends after the status line, without the empty line, so that rows can add header lines to the
  // 100 reply before closing its block.
  const std::string continue100 = "HTTP/1.1 100 Continue\r\n";
  // The loop stops at 2622 replies, 65550 bytes, so the 64 KiB limit is passed before the final
  // 200 reply begins. This shows that the head's size is summed over the 100 replies and not
  // started afresh for each.
  std::string continues;  // 100 replies of 25 bytes each, over the head's limit in all
  while (continues.size() <= kMaxHeadBytes) continues += continue100 + "\r\n";
  // Rules the rows pin together: a Content-Length body cut short is returned with a CutShort note,
  // but a chunked one cut short fails. The body limit counts bytes received, so a huge announced
  // size alone does not break it. Header lines are counted across 100 replies without status or
  // empty lines: 200 + 55 + 1 is 256 and passes, 200 + 56 + 1 is 257 and fails.
  return {
      // Content-Length
      {"length_5", ok + "Content-Length: 5\r\n\r\nhello", Ok("hello"), false, true},
      {"length_0", ok + "Content-Length: 0\r\n\r\n", Ok(""), false, true},
      {"length_closes_early", ok + "Content-Length: 10\r\n\r\nabcd", Short("abcd", 10)},
      {"length_huge_closes_early", ok + "Content-Length: 4611686018427387904\r\n\r\nabcde",
       Short("abcde", 4611686018427387904)},
      {"length_trimmed", ok + "Content-Length:  3 \r\n\r\nabcdef", Ok("abc"), false, true},
      {"first_length_wins", ok + "Content-Length: 2\r\nContent-Length: 5\r\n\r\nabcde", Ok("ab"), false, true},
      {"length_invalid_reads_to_close", ok + "Content-Length: 3x\r\n\r\nabcdef", Ok("abcdef")},
      {"length_negative_reads_to_close", ok + "Content-Length: -3\r\n\r\nabcdef", Ok("abcdef")},
      {"bare_lf_line_ends", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", Ok("hi"), false, true},
      // chunked
      {"chunked_5", chunked + "5\r\nhello\r\n0\r\n\r\n", Ok("hello"), false, true},
      {"chunked_several_hex", chunked + "3\r\nabc\r\nA\r\n0123456789\r\n1 ext\r\nZ\r\n0\r\n\r\n",
       Ok("abc0123456789Z"), false, true},
      {"chunked_size_not_hex_ends", chunked + "2\r\nhi\r\nzz\r\n\r\n", NotHex("hi"), false, true},
      {"chunked_size_empty_ends", chunked + "2\r\nhi\r\n\r\n\r\n", NotHex("hi"), false, true},
      {"chunked_size_negative_ends", chunked + "-5\r\nhello\r\n0\r\n\r\n", NotHex(""), false, true},
      {"chunk_extension_skipped", chunked + "1;ext=1\r\n0\r\n0\r\n\r\n", Ok("0"), false, true},
      {"chunk_extensions_after_blanks", chunked + "3 ;a ; b=\"x;y\"\r\nabc\r\n2\t;c\r\nde\r\n0;last\r\n\r\n",
       Ok("abcde"), false, true},
      {"chunk_extension_cut_in_data", chunked + "5;x=y\r\nhello\r\n", Fails(kClosed)},
      {"chunked_zero_length_header", ok + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       Ok("hi"), false, true},
      {"chunked_no_last_line", chunked + "5\r\nhello\r\n0\r\n", Fails(kClosed)},
      {"chunked_huge_size_closes", chunked + "4000000000000000\r\nabc", Fails(kClosed)},
      {"chunked_size_overflow_ends", chunked + "10000000000000000\r\n\r\n", NotHex(""), false, true},
      {"chunked_capital_reads_to_close", ok + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello", Ok("5\r\nhello")},
      // until close, 204, 100
      {"until_close", ok + "Content-Type: text/plain\r\n\r\nabc def\r\n", Ok("abc def\r\n")},
      {"no_header_lines", ok + "\r\nbody", Ok("body")},
      {"204_reads_nothing", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", Ok(""), false, true},
      {"100_then_200", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi", Ok("hi"), false, true},
      {"100_twice_with_headers", "HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok +
                                     "Content-Length: 2\r\n\r\nhi", Ok("hi"), false, true},
      {"100_cut_in_headers", "HTTP/1.1 100 Continue\r\nX: 1\r\n", Fails(kClosed)},
      // keep-alive
      {"keep_alive", ok + "Connection: Keep-Alive \r\nContent-Length: 2\r\n\r\nhi", Ok("hi"), true, true},
      {"proxy_keep_alive", ok + "Proxy-Connection: keep-alive\r\nContent-Length: 2\r\n\r\nhi", Ok("hi"), true, true},
      {"keep_alive_but_closed", ok + "Connection: keep-alive\r\n\r\nhi", Ok("hi"), false},
      {"keep_alive_status_failure", "HTTP/1.1 500 Oops\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nbad",
       Status("HTTP/1.1 500 Oops", 500, "bad"), true, true},
      // status failures
      {"302_location", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved",
       Status("HTTP/1.1 302 Found", 302, "moved"), false, true},
      {"301_without_location", "HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n", Status("HTTP/1.1 301 Moved", 301),
       false, true},
      {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n", Status("HTTP/1.1 304 Not Modified", 304),
       false, true},
      {"200_with_location", ok + "Location: http://x/\r\nContent-Length: 2\r\n\r\nhi", Status("HTTP/1.1 200 OK", 200, "hi"),
       false, true},
      {"201_with_location", "HTTP/1.1 201 Created\r\nLocation: /n\r\n\r\nmade", Status("HTTP/1.1 201 Created", 201, "made")},
      {"200_with_empty_location", ok + "Location: \r\nContent-Length: 2\r\n\r\nhi", Ok("hi"), false, true},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", Status("HTTP/1.1 404 Not Found", 404, "not found"),
       false, true},
      {"500_until_close", "HTTP/1.0 500 Internal Server Error\r\nServer: x\r\n\r\noops",
       Status("HTTP/1.0 500 Internal Server Error", 500, "oops")},
      {"401", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n",
       Status("HTTP/1.1 401 Unauthorized", 401), false, true},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       Status("HTTP/1.1 407 Proxy Authentication Required", 407), false, true},
      {"101", "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 0\r\n\r\n", Status("HTTP/1.1 101 Switching Protocols", 101),
       false, true},
      {"not_numeric", "HTTP/1.1 OK\r\n\r\nx", Status("HTTP/1.1 OK", -1, "x")},
      {"no_space", "garbage\r\n\r\n", Status("garbage", -1)},
      {"failed_chunked_cut", "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nbus", Fails(kClosed)},
      // closes inside the head
      {"empty", "", Fails(kClosed)},
      {"status_line_unfinished", "HTTP/1.1 200 OK", Fails(kClosed)},
      {"close_after_status_line", ok, Fails(kClosed)},
      {"close_in_first_header_line", ok + "Content-Len", Fails(kClosed)},
      {"close_after_first_header_line", ok + "Content-Length: 5\r\n", Fails(kUndefined)},
      {"close_in_second_header_line", ok + "Server: x\r\nContent-Length: 5", Fails(kUndefined)},
      {"failure_cut_in_headers", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n", Status("HTTP/1.1 404 Not Found", 404)},
      {"location_beats_cut_headers", ok + "Location: /x\r\n", Status("HTTP/1.1 200 OK", 200)},
      // line limit: 16384 bytes before the LF (CR included) pass, one more fails
      {"status_line_at_limit", LongLine(kMaxLineLength, "HTTP/1.1 200 ") + "Content-Length: 1\r\n\r\nz", Ok("z"), false, true},
      {"status_line_over_limit", LongLine(kMaxLineLength + 1, "HTTP/1.1 200 ") + "\r\n", Fails(kMaxLine)},
      {"header_line_over_limit", ok + LongLine(kMaxLineLength + 1, "X: ") + "\r\n", Fails(kMaxLine)},
      {"chunk_line_over_limit", chunked + LongLine(kMaxLineLength + 1, "5 ") + "hello\r\n0\r\n\r\n", Fails(kMaxLine)},
      // body limit (5 bytes here), in bytes received, whatever the framing
      {"body_at_limit", ok + "Content-Length: 5\r\n\r\nhello", Ok("hello"), false, true, 5},
      {"body_over_limit", ok + "Content-Length: 6\r\n\r\nhello!", Fails(kTooLarge), false, true, 5},
      {"body_announced_over_limit_cut_short", ok + "Content-Length: 1000000\r\n\r\nhello", Short("hello", 1000000),
       false, false, 5},
      {"until_close_at_limit", ok + "\r\nhello", Ok("hello"), false, false, 5},
      {"until_close_over_limit", ok + "\r\nhello!", Fails(kTooLarge), false, false, 5},
      {"chunked_at_limit", chunked + "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", Ok("hello"), false, true, 5},
      {"chunked_over_limit", chunked + "3\r\nhel\r\n3\r\nlo!\r\n0\r\n\r\n", Fails(kTooLarge), false, true, 5},
      {"chunk_size_over_limit_cut_short", chunked + "4000000000\r\nhel", Fails(kClosed), false, false, 5},
      {"failed_body_over_limit", "HTTP/1.1 404 Not Found\r\nContent-Length: 6\r\n\r\nhello!", Fails(kTooLarge), false,
       true, 5},
      {"failed_body_at_limit", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello",
       Status("HTTP/1.1 404 Not Found", 404, "hello"), false, true, 5},
      // head limits: 256 header lines and 64 KiB over all header blocks
      {"header_lines_at_limit", ok + HeaderLines(kMaxHeaderLines - 1) + "Content-Length: 1\r\n\r\nz", Ok("z"), false, true},
      {"header_lines_over_limit", ok + HeaderLines(kMaxHeaderLines) + "Content-Length: 1\r\n\r\nz", Fails(kTooLarge),
       false, true},
      {"header_lines_over_limit_across_100", continue100 + HeaderLines(200) + "\r\n" + ok + HeaderLines(56) +
                                                 "Content-Length: 1\r\n\r\nz", Fails(kTooLarge), false, true},
      {"header_lines_at_limit_across_100", continue100 + HeaderLines(200) + "\r\n" + ok + HeaderLines(55) +
                                               "Content-Length: 1\r\n\r\nz", Ok("z"), false, true},
      {"head_bytes_at_limit", HeadOfSize(kMaxHeadBytes), Ok("z"), false, true, kDefaultMaxBodyBytes, 509},
      {"head_bytes_over_limit", HeadOfSize(kMaxHeadBytes + 1), Fails(kTooLarge), false, true, kDefaultMaxBodyBytes, 509},
      {"head_bytes_over_limit_in_100_replies", continues + ok + "Content-Length: 1\r\n\r\nz", Fails(kTooLarge), false,
       true, kDefaultMaxBodyBytes, 509},
      // The line limit comes first: this line would pass the head's limit too.
      {"long_line_passing_head_limit", HeadOfSize(kMaxHeadBytes - 100).substr(0, kMaxHeadBytes - 102) +
                                           LongLine(kMaxLineLength + 1, "X: ") + "\r\nz", Fails(kMaxLine), false, false,
       kDefaultMaxBodyBytes, 509},
  };
}

class ReadReplyCase : public testing::TestWithParam<TReplyCase> {};

TEST_P(ReadReplyCase, Whole) {
  const TReplyCase& c = GetParam();
  // Starts as the opposite of the expected value, so the check below cannot pass unless Outcome
  // writes the flag.
  bool keepAlive = !c.KeepAlive;
  EXPECT_EQ(Outcome(c.Raw, 0, &keepAlive, c.MaxBody), c.Want);
  EXPECT_EQ(keepAlive, c.KeepAlive);
  if (c.SelfDelimited) {
    // The reader must stop at the end of its own framing; if it read on, the trailing 500 reply
    // would change the body or the kind of outcome.
    EXPECT_EQ(Outcome(c.Raw + "HTTP/1.1 500 Trailing\r\n\r\n", 0, nullptr, c.MaxBody), c.Want);
  }
}

// Small pieces split line ends, header names and chunk sizes between reads, so this catches a
// parser that expects any of them to arrive in one piece. Steps of 7 place the splits differently
// from steps of 1.
TEST_P(ReadReplyCase, OneByteAtATime) {
  const TReplyCase& c = GetParam();
  bool keepAlive = !c.KeepAlive;
  EXPECT_EQ(Outcome(c.Raw, 1, &keepAlive, c.MaxBody), c.Want);
  EXPECT_EQ(keepAlive, c.KeepAlive);
  EXPECT_EQ(Outcome(c.Raw, 7, nullptr, c.MaxBody), c.Want);
}

// A reply cut short at any point still has a defined outcome: before the
// first LF "Connection Closed Gracefully." (or the line limit's failure); later that, "Undefined
// situation", or the full reply's own kind of outcome with a shorter body.  Only a reply that is
// too large as a whole can be too large cut short; cut before its limit it may end any way.
TEST_P(ReadReplyCase, CutShortAtEveryPrefix) {
  const TReplyCase& c = GetParam();
  const std::size_t n = c.Raw.size();
  for (std::size_t k = 0; k < n; k += (k + 16 >= n ? 1 : c.CutStride)) {
    const std::string prefix = c.Raw.substr(0, k);
    const TOutcome got = Outcome(prefix, 0, nullptr, c.MaxBody);
    if (prefix.find('\n') == std::string::npos) {
      // Without an LF the first line is still open. At 16384 bytes it could yet end within the
      // limit, so the close is what gets reported; from 16385 on it is already too long.
      EXPECT_EQ(got, Fails(k > kMaxLineLength ? kMaxLine : kClosed)) << "prefix " << k;
      continue;
    }
    // Cutting bytes off can only make a reply smaller, so a prefix may be too large only if the
    // whole reply is.
    if (got == Fails(kTooLarge)) {
      EXPECT_EQ(c.Want, Fails(kTooLarge)) << "prefix " << k;
      continue;
    }
    // Before the limit is reached the reader cannot know what would follow. With body_over_limit,
    // a cut after "hello" leaves 5 of 6 bytes, which is a short body and no failure.
    if (c.Want == Fails(kTooLarge)) continue;
    // Any other failure message falls through to the comparisons below, where it must equal the
    // one the whole reply gives.
    if (got.Kind == TOutcome::TKind::Failure && (got.Message == kClosed || got.Message == kUndefined)) continue;
    // A failed reply cut inside its header block still fails with its status line.
    if (got.Kind == TOutcome::TKind::Status && c.Want.Kind == TOutcome::TKind::Failure &&
        c.Raw.starts_with(got.Message + "\r\n") && got.Body.empty()) {
      // The case failed_chunked_cut needs this: as a whole it fails with the closed message
      // because its chunk is cut, but cut after its first header line it still reports the 503
      // status with no body.
      continue;
    }
    // The members are compared one by one, not as whole outcomes, because a cut rightly changes
    // two of them: the body may be shorter and CutShort may be set where the full reply has none.
    EXPECT_EQ(got.Kind, c.Want.Kind) << "prefix " << k << ": " << got;
    EXPECT_EQ(got.Message, c.Want.Message) << "prefix " << k;
    EXPECT_EQ(got.Code, c.Want.Code) << "prefix " << k;
    // What did arrive must be the start of the full body: length_5 cut after "hel" has to give
    // "hel", with nothing lost, repeated or out of order.
    EXPECT_TRUE(c.Want.Body.starts_with(got.Body)) << "prefix " << k << ": " << got;
  }
}

// The last argument names each instance after its row, as in Replies/ReadReplyCase.Whole/length_5,
// so a single case can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Replies, ReadReplyCase, testing::ValuesIn(ReplyCases()),
                         [](const testing::TestParamInfo<TReplyCase>& info) { return std::string(info.param.Name); });

// ------------------------------------------------------- reading behaviour

// Serves a script of replies to Read calls and records each call's limit.
class TScriptedSource : public TByteSource {
 public:
  explicit TScriptedSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Each call hands out one whole piece of the script, so a piece must fit the capacity the reader
  // offers. Once the script is used up, a further call acts like a peer that has gone silent and
  // times out.
  std::size_t Read(char* buffer, std::size_t capacity, int timeoutMs) override {
    // Recorded before the possible throw, so the call that times out shows up in Limits too.
    Limits.push_back(timeoutMs);
    if (next_ == chunks_.size()) throw EReadTimeout();
    const std::string& chunk = chunks_[next_++];
    EXPECT_LE(chunk.size(), capacity);
    chunk.copy(buffer, chunk.size());
    return chunk.size();
  }
  std::vector<int> Limits;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

TEST(ReadReplyLimits, FailedBodyWaitsAreLimitedTo2000ms) {
  // The first piece is just the head, read with -1, meaning no limit. The next read returns 3 of
  // the 10 body bytes and the third finds the script empty, hence three limits. The timeout then
  // reaches the caller in place of the 404 failure.
  TScriptedSource source({"HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n", "abc"});
  EXPECT_THROW(ReadReply(source, TReplyLimits{}, nullptr), EReadTimeout);
  EXPECT_EQ(source.Limits, (std::vector<int>{-1, kFailedBodyTimeoutMs, kFailedBodyTimeoutMs}));
}

TEST(ReadReplyLimits, SuccessfulRepliesWaitWithoutLimit) {
  // The head and "ab" come in one read, so the body has to begin with bytes already buffered. Two
  // reads complete the 5 bytes; a third would throw EReadTimeout.
  TScriptedSource source({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", "cde"});
  EXPECT_EQ(ReadReply(source, TReplyLimits{}, nullptr).Body, "abcde");
  EXPECT_EQ(source.Limits, (std::vector<int>{-1, -1}));
}

TEST(ReadReplyLimits, NoContentReadsNothingAfterTheHeaderBlock) {
  const std::string head = "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n";
  // One byte per read makes Consumed exact: with larger reads the reader could take in "hello"
  // along with the head without that being an error.
  TMemoryByteSource source(head + "hello", 1);
  EXPECT_EQ(ReadReply(source, TReplyLimits{}, nullptr).Body, "");
  EXPECT_EQ(source.Consumed(), head.size());
}

// A peer that sends a line without end must be stopped near the limit,
// not buffered without bound.
class TEndlessLine : public TByteSource {
 public:
  // Fills whatever room is offered and never sends an LF or a close, so only the reader's own line
  // limit can end the loop.
  std::size_t Read(char* buffer, std::size_t capacity, int) override {
    std::fill(buffer, buffer + capacity, 'x');
    Served += capacity;
    return capacity;
  }
  std::size_t Served = 0;
};

TEST(ReadReplyLimits, EndlessLineStopsAtTheLimit) {
  TEndlessLine source;
  EXPECT_THROW(ReadReply(source, TReplyLimits{}, nullptr), EMaxLineLengthExceeded);
  // The bound is 131072 bytes, well above the line limit of 16384, because the reader may fill a
  // larger buffer before it looks at the line's length.
  EXPECT_LE(source.Served, 2 * 64 * 1024u);
}

// The limit comes from the caller.
TEST(ReadReplyLimits, FailedBodyWaitLimitIsTheCallers) {
  TScriptedSource source({"HTTP/1.1 500 Oops\r\nContent-Length: 10\r\n\r\n", "abc"});
  TReplyLimits limits;
  // A value other than the default shows that the caller's setting is used. The head is still read
  // with -1, since this limit applies to the failed body alone.
  limits.FailedBodyTimeoutMs = 250;
  EXPECT_THROW(ReadReply(source, limits, nullptr), EReadTimeout);
  EXPECT_EQ(source.Limits, (std::vector<int>{-1, 250, 250}));
}

// Every header block's Set-Cookie values come back, whatever the status and
// also when the reading fails; the reader stores nothing itself.  Stored in
// the order given, they make the store the client keeps.
TEST(ReadReplyCookies, ReturnedFromEveryHeaderBlockWhateverTheStatus) {
  const struct {
    const char* Reply;
    bool Fails;
    // Blocks come in the order received, but within a block the Set-Cookie values precede those of
    // Set-Cookie2: in the first row b=3 arrives before a=2 and is still listed after it.
    std::vector<std::string> SetCookies;
  } replies[] = {
      {"HTTP/1.1 100 Continue\r\nSet-Cookie: early=1; path=/\r\n\r\n"
       "HTTP/1.1 200 OK\r\nset-cookie2: b=3; Max-Age=10\r\nSet-Cookie: a=2\r\nContent-Length: 0\r\n\r\n",
       false, {"early=1; path=/", "a=2", "b=3; Max-Age=10"}},
      {"HTTP/1.1 404 Not Found\r\nSet-Cookie: failed=4\r\nContent-Length: 0\r\n\r\n", true, {"failed=4"}},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: cut=5\r\n", true, {"cut=5"}},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: x=6\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, {"x=6"}},
  };
  // Shared by all the replies, so the cookies pile up across the loop, while the effects are new
  // for each reply and hold only its own values.
  TCookieStore store;
  for (const auto& r : replies) {
    TMemoryByteSource source(r.Reply);
    TReplyEffects effects;
    if (r.Fails) {
      EXPECT_THROW(ReadReply(source, TReplyLimits{}, &effects), EIdException) << r.Reply;
    } else {
      ReadReply(source, TReplyLimits{}, &effects);
    }
    EXPECT_EQ(effects.SetCookies, r.SetCookies) << r.Reply;
    for (const std::string& value : effects.SetCookies) store.Store(value, "gw.example.com", "/sdk/send", 1000);
  }
  // Must be an ASSERT, since the next line indexes the third cookie. The replies bring 3 + 1 + 1 +
  // 1 cookies, all with different names, so none replaces another.
  ASSERT_EQ(store.Cookies().size(), 6u);
  // The third cookie stored is b=3, with Max-Age=10 counted from the time 1000 passed to Store.
  EXPECT_EQ(store.Cookies()[2].Expires, 1010);
  // early=1 was stored first but is sent last: its path=/ is shorter than the path the others take
  // from /sdk/send, and longer paths go first. The rest keep the order they were stored in.
  EXPECT_EQ(store.HeaderFor("gw.example.com", "/sdk/"), "a=2; b=3; failed=4; cut=5; x=6; early=1");
}

}  // namespace
}  // namespace tarvik
