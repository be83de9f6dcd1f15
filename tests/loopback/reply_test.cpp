// SPDX-License-Identifier: Apache-2.0
// What the caller gets back: body framing, status evaluation, the
// keep-alive rule and each failure message, against the scripted gateway.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "gateway/errors.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/loopback/loopback_support.h"

namespace tarvik::loopback {
namespace {

using fixture::TClosedPort;
using fixture::TFakeGateway;
using fixture::TScript;

// How the gateway ends the connection after the reply bytes.
enum class TAfter {
  Close,     // FIN: the reply ends at the close
  HoldOpen,  // no close until the client's; a client that reads on waits
             // 5 s and then fails on a reset
  Reset,     // RST right after the bytes
};

struct TReplyRow {
  // GoogleTest makes this part of the test's name, so it must be unique within its instantiation
  // and hold only letters, digits and underscores.
  const char* Name;
  // A std::string rather than a C string, so that a reply can carry a zero byte.
  std::string Reply;
  TAfter After;
  TOutcome Expected;
};
void PrintTo(const TReplyRow& row, std::ostream* os) { *os << row.Name; }

// Close adds no step of its own: the connection ends when the script runs out after the reply.
TScript ScriptFor(const std::string& reply, TAfter after) {
  TScript script;
  script.Send(reply);
  // The reset at the end turns reading past the framing into a visible failure: such a client
  // reports a socket error instead of the row's expected outcome.
  if (after == TAfter::HoldOpen) script.KeepOpen(5000).Reset();
  if (after == TAfter::Reset) script.Reset();
  return script;
}

class Reply : public ::testing::TestWithParam<TReplyRow> {};

TEST_P(Reply, GivesItsOutcome) {
  TFakeGateway gw;
  gw.Enqueue(ScriptFor(GetParam().Reply, GetParam().After));
  TIdHTTP http;
  EXPECT_EQ(Post(http, gw.Url()), GetParam().Expected);
  // None of the rows asks for keep-alive, so the client must have dropped the connection after
  // success and failure alike.
  EXPECT_FALSE(http.Connected());
}

// Ends after the status line, so a row adds its own headers and the blank line; k200 + "\r\n" is a
// complete head with no headers.
const std::string k200 = "HTTP/1.0 200 OK\r\n";

// HoldOpen rows show that the client stops where the framing says, since surplus bytes or an open
// connection must not matter. In ContentLengthBeatsChunked the length 3 wins, so the body is the
// raw "5\r\n", chunk size line included. A close after 4 of 10 bytes still gives a body, with the
// shortfall noted beside it. BodyBytesUntouched passes the length 4 explicitly, because a plain
// literal would end at its zero byte.
INSTANTIATE_TEST_SUITE_P(
    Framing, Reply,
    ::testing::Values(
        TReplyRow{"ContentLength5", k200 + "Content-Length: 5\r\n\r\nhelloEXTRA", TAfter::HoldOpen, TOutcome::Body("hello")},
        TReplyRow{"ContentLength0", k200 + "Content-Length: 0\r\n\r\nignored", TAfter::HoldOpen, TOutcome::Body("")},
        TReplyRow{"NoContentReadsNoFurther", "HTTP/1.0 204 No Content\r\n\r\nignored", TAfter::HoldOpen, TOutcome::Body("")},
        TReplyRow{"Chunked", k200 + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", TAfter::HoldOpen,
                  TOutcome::Body("hello")},
        TReplyRow{"ChunkedPiecesJoined", k200 + "Transfer-Encoding: chunked\r\n\r\n3 ext\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                  TAfter::HoldOpen, TOutcome::Body("abcde")},
        TReplyRow{"ContentLengthBeatsChunked", k200 + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nhello",
                  TAfter::HoldOpen, TOutcome::Body("5\r\n")},
        TReplyRow{"UntilClose", k200 + "\r\nall of it", TAfter::Close, TOutcome::Body("all of it")},
        TReplyRow{"ContentLength10ClosedAfter4", k200 + "Content-Length: 10\r\n\r\nabcd", TAfter::Close,
                  TOutcome::Body("abcd", LengthCutShort(4, 10))},
        TReplyRow{"BareLineFeeds", "HTTP/1.0 200 OK\nContent-Length: 2\n\nOK", TAfter::HoldOpen, TOutcome::Body("OK")},
        TReplyRow{"BodyBytesUntouched", k200 + "Content-Length: 4\r\n\r\n" + std::string("\xE4\x00\r\n", 4), TAfter::HoldOpen,
                  TOutcome::Body(std::string("\xE4\x00\r\n", 4))},
        TReplyRow{"ContinueThenOk", "HTTP/1.1 100 Continue\r\n\r\n" + k200 + "Content-Length: 2\r\n\r\nOK", TAfter::HoldOpen,
                  TOutcome::Body("OK")}),
    [](const auto& info) { return std::string(info.param.Name); });

// A Location with a value makes even a 200 or 201 a status failure, while a blank one is ignored
// and the 200 stays a body. A code that does not parse, missing or spelled "2OO" with letters, is
// reported as -1, but the reply's body is still read. Extra spaces before the code do no harm.
INSTANTIATE_TEST_SUITE_P(
    Status, Reply,
    ::testing::Values(
        TReplyRow{"RedirectNotFollowed", "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 5\r\n\r\nmoved",
                  TAfter::HoldOpen, TOutcome::Status("HTTP/1.0 302 Found", 302, "moved")},
        TReplyRow{"RedirectWithoutLocation", "HTTP/1.0 301 Moved\r\n\r\n", TAfter::Close,
                  TOutcome::Status("HTTP/1.0 301 Moved", 301, "")},
        TReplyRow{"OkWithLocation", k200 + "Location: /elsewhere\r\nContent-Length: 2\r\n\r\nOK", TAfter::HoldOpen,
                  TOutcome::Status("HTTP/1.0 200 OK", 200, "OK")},
        TReplyRow{"CreatedWithLocation", "HTTP/1.0 201 Created\r\nLocation: /new\r\n\r\n", TAfter::Close,
                  TOutcome::Status("HTTP/1.0 201 Created", 201, "")},
        TReplyRow{"OkWithEmptyLocation", k200 + "Location:  \r\nContent-Length: 2\r\n\r\nOK", TAfter::HoldOpen,
                  TOutcome::Body("OK")},
        TReplyRow{"NotModified", "HTTP/1.0 304 Not Modified\r\nContent-Length: 0\r\n\r\n", TAfter::HoldOpen,
                  TOutcome::Status("HTTP/1.0 304 Not Modified", 304, "")},
        TReplyRow{"NotFound", "HTTP/1.0 404 Not Found\r\nContent-Length: 7\r\n\r\nno such", TAfter::HoldOpen,
                  TOutcome::Status("HTTP/1.0 404 Not Found", 404, "no such")},
        TReplyRow{"ServerErrorChunkedBody",
                  "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n4\r\noops\r\n0\r\n\r\n",
                  TAfter::HoldOpen, TOutcome::Status("HTTP/1.1 500 Internal Server Error", 500, "oops")},
        TReplyRow{"ServerErrorBodyUntilClose", "HTTP/1.0 500 Oops\r\n\r\nbody", TAfter::Close,
                  TOutcome::Status("HTTP/1.0 500 Oops", 500, "body")},
        TReplyRow{"NoNumericCode", "HTTP/1.0 OK\r\nContent-Length: 2\r\n\r\nOK", TAfter::HoldOpen,
                  TOutcome::Status("HTTP/1.0 OK", -1, "OK")},
        TReplyRow{"CodeNotANumber", "HTTP/1.0 2OO OK\r\nContent-Length: 2\r\n\r\nOK", TAfter::HoldOpen,
                  TOutcome::Status("HTTP/1.0 2OO OK", -1, "OK")},
        TReplyRow{"CodeWithExtraSpaces", "HTTP/1.0   200   OK\r\nContent-Length: 2\r\n\r\nOK", TAfter::HoldOpen,
                  TOutcome::Body("OK")},
        TReplyRow{"Unauthorized", "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n",
                  TAfter::HoldOpen, TOutcome::Status("HTTP/1.0 401 Unauthorized", 401, "")},
        TReplyRow{"ProxyAuthRequired",
                  "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n",
                  TAfter::HoldOpen, TOutcome::Status("HTTP/1.0 407 Proxy Authentication Required", 407, "")},
        TReplyRow{"StatusLineWithoutCr", "HTTP/1.0 404 Not Found\n\n", TAfter::Close,
                  TOutcome::Status("HTTP/1.0 404 Not Found", 404, "")}),
    [](const auto& info) { return std::string(info.param.Name); });

// Where the close falls decides the message. Inside the status line or the first header line it is
// a graceful close; after one whole header line of a 200 it is kUndefinedSituation; after a 404's
// header line the status failure still wins. The chunked row lacks just the final line break, yet
// its "hello" is not returned. The overlong line is held open, so its failure must come from the
// length and not from a close. A reset inside a body fails, unlike the plain close in the Framing
// rows.
INSTANTIATE_TEST_SUITE_P(
    Failure, Reply,
    ::testing::Values(
        TReplyRow{"NoReply", "", TAfter::Close, TOutcome::Fail(kClosedGracefully)},
        TReplyRow{"ClosedInStatusLine", "HTTP/1.0 200 O", TAfter::Close, TOutcome::Fail(kClosedGracefully)},
        TReplyRow{"ClosedInFirstHeaderLine", k200 + "Content-Len", TAfter::Close, TOutcome::Fail(kClosedGracefully)},
        TReplyRow{"ClosedAfterFirstHeaderLine", k200 + "Content-Length: 2\r\n", TAfter::Close, TOutcome::Fail(kUndefinedSituation)},
        TReplyRow{"ClosedInHeadersOfAFailure", "HTTP/1.0 404 Not Found\r\nServer: x\r\n", TAfter::Close,
                  TOutcome::Status("HTTP/1.0 404 Not Found", 404, "")},
        TReplyRow{"ClosedInChunkedBody", k200 + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n", TAfter::Close,
                  TOutcome::Fail(kClosedGracefully)},
        TReplyRow{"OverlongStatusLine", std::string(20000, 'H'), TAfter::HoldOpen, TOutcome::Fail(kMaxLine)},
        TReplyRow{"ResetInBody", k200 + "Content-Length: 10\r\n\r\nabcd", TAfter::Reset, TOutcome::Fail(kReset)}),
    [](const auto& info) { return std::string(info.param.Name); });

// A gateway that accepts and closes without even reading the request.
TEST(Failure, AcceptAndCloseIsAGracefulClose) {
  TFakeGateway gw;
  gw.Enqueue(TScript::AcceptAndClose());
  TIdHTTP http;
  // The message is the same as in the NoReply row, so the text alone does not tell whether the
  // gateway read the request.
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Fail(kClosedGracefully));
}

TEST(Failure, UnresolvableHostAndRefusedPortSendNothing) {
  TIdHTTP http;
  try {
    // The .invalid domain is reserved and never resolves in public DNS, so the lookup must fail.
    http.PostForm("http://no-such-gateway.invalid/sdk/send", kSendFields);
    // Reached only when PostForm returns; without it a call that did not throw would skip the
    // checks and pass.
    ADD_FAILURE() << "resolved a name under .invalid";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "Socket Error # 11001\r\nHost not found.");
    EXPECT_EQ(e.Number(), 11001);
    // The failure came before any connection existed, so a retry cannot deliver the message twice.
    EXPECT_FALSE(e.RequestWritten());
  }
  TClosedPort closed;
  try {
    // The same client is used again on purpose: the failed lookup must not keep it from trying
    // another address.
    http.PostForm(closed.Url(), kSendFields);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
    EXPECT_FALSE(e.RequestWritten());
  }
  EXPECT_FALSE(http.Connected());
}

TEST(Failure, ResetAfterTheRequestWasSentIsNotRetrySafe) {
  TFakeGateway gw;
  TScript script;
  // Two of ten announced bytes arrive before the reset, so the failure falls inside the body, well
  // after the request went out.
  script.Send(k200 + "Content-Length: 10\r\n\r\nab").Reset();
  gw.Enqueue(script);
  TIdHTTP http;
  try {
    // PostForm is called directly because Post would flatten the exception into an outcome and
    // hide its type.
    http.PostForm(gw.Url(), kSendFields);
    ADD_FAILURE() << "no failure";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), kReset);
    // The gateway may already have acted on the request, so a caller that simply retried could
    // send the message twice.
    EXPECT_TRUE(e.RequestWritten());
  }
}

// https to a gateway that speaks plain HTTP: the handshake fails with
// OpenSSL's reason, before any request byte; the gateway saw only the
// ClientHello.
TEST(Failure, HttpsToPlainHttpGatewayFailsInTheHandshake) {
  // The client opens with a ClientHello and not an HTTP request, so the script skips reading one
  // and answers in plain text.
  TFakeGateway gw(TScript().SkipRequest().Send(TFakeGateway::kDefaultReply));
  TIdHTTP http;
  try {
    http.PostForm("https://" + gw.HostPort() + "/sdk/send", kSendFields);
    ADD_FAILURE() << "no failure";
  } catch (const ETlsError& e) {
    EXPECT_STREQ(e.what(), "TLS handshake failed: wrong version number");
    EXPECT_FALSE(e.RequestWritten());
  }
  EXPECT_FALSE(http.Connected());
  // The recorded bytes are looked at once the gateway has finished the connection; the assertion
  // also guards the index 0 below.
  ASSERT_TRUE(gw.WaitForFinished(1, std::chrono::seconds(5)));
  EXPECT_EQ(gw.Requests()[0].find("POST"), std::string::npos);
}

// The 2000 ms limit holds only while a failed reply's body is read, and
// per wait, not for the whole body.
TEST(ReadTimeout, FailedReplyBodyThatStalls) {
  TFakeGateway gw;
  TScript script;
  // Three of ten bytes arrive, then nothing for 6000 ms, far beyond the 2000 ms limit. The timeout
  // replaces the 404 outcome altogether, so status and partial body are lost to the caller.
  script.Send("HTTP/1.0 404 Not Found\r\nContent-Length: 10\r\n\r\nabc").KeepOpen(6000);
  gw.Enqueue(script);
  TIdHTTP http;
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Fail(kReadTimeout));
  EXPECT_FALSE(http.Connected());
}

TEST(ReadTimeout, FailedReplyBodyThatTricklesWithinTheLimit) {
  TFakeGateway gw;
  TScript script;
  // Each pause of 1200 ms is under the limit but together they make 2400 ms, so a limit on the
  // whole body would fail here.
  script.Send("HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\na").Sleep(1200).Send("b").Sleep(1200).Send("c");
  gw.Enqueue(script);
  TIdHTTP http;
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Status("HTTP/1.0 404 Not Found", 404, "abc"));
}

TEST(ReadTimeout, SuccessfulReplyHasNoLimit) {
  TFakeGateway gw;
  TScript script;
  // A single pause of 2600 ms would break the limit for a failed reply; with a 200 the client
  // waits it out and joins "ab" and "cd".
  script.Send(k200 + "Content-Length: 4\r\n\r\nab").Sleep(2600).Send("cd");
  gw.Enqueue(script);
  TIdHTTP http;
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("abcd"));
}

// The connection outlives an exchange only when it is still open and the
// reply asked for keep-alive; the next PostForm then closes it first.
struct TKeepAliveRow {
  const char* Name;
  std::string Reply;
  bool StaysOpen;
  // Defaults to false, so a row names it only when the gateway is the one to close.
  bool GatewayCloses = false;  // FIN after the reply instead of holding it open
};
void PrintTo(const TKeepAliveRow& row, std::ostream* os) { *os << row.Name; }

class KeepAlive : public ::testing::TestWithParam<TKeepAliveRow> {};

TEST_P(KeepAlive, ConnectionState) {
  TFakeGateway gw;
  TScript script;
  script.Send(GetParam().Reply);
  if (GetParam().GatewayCloses) {
    script.Close();
  } else {
    script.KeepOpen(5000);
  }
  gw.Enqueue(script);
  TIdHTTP http;
  // The outcome is ignored because the rows mix 200 and 404 replies; just the connection's state
  // matters here.
  Post(http, gw.Url());
  EXPECT_EQ(http.Connected(), GetParam().StaysOpen);
  // A row whose connection is gone has nothing left to check; the rest deals with the kept one.
  if (!GetParam().StaysOpen) return;

  EXPECT_FALSE(gw.PeerClosed(0));
  // The queue is empty by now, so the gateway gives its default reply, which does not ask for
  // keep-alive; hence the last check expects a closed connection.
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));
  EXPECT_TRUE(gw.PeerClosed(0));  // closed by the second PostForm before it connected
  // Two connections for two sends: a kept connection is replaced, not reused.
  EXPECT_EQ(gw.Connections(), 2u);
  EXPECT_FALSE(http.Connected());
}

TEST(KeepAlive, CloseConnectionClosesAKeptConnection) {
  TFakeGateway gw;
  TScript script;
  script.Send(k200 + "Connection: keep-alive\r\nContent-Length: 2\r\n\r\nOK").KeepOpen(5000);
  gw.Enqueue(script);
  TIdHTTP http;
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));
  EXPECT_TRUE(http.Connected());
  http.CloseConnection();
  EXPECT_FALSE(http.Connected());
  // The wait of 4 s is shorter than the script's 5000 ms hold, so finishing in time shows that the
  // client's close ended it and not the timer.
  EXPECT_TRUE(gw.WaitForFinished(1, std::chrono::seconds(4)));
  EXPECT_TRUE(gw.PeerClosed(0));
}

const std::string k404 = "HTTP/1.0 404 Not Found\r\n";

// Keep-alive is honoured for failures as well as successes, in either header, with spaces trimmed
// and case ignored. In the last row no length is given, so the body "x" runs until the gateway
// closes, and the request for keep-alive has no connection left to keep.
INSTANTIATE_TEST_SUITE_P(
    Loopback, KeepAlive,
    ::testing::Values(TKeepAliveRow{"FailureWithKeepAlive", k404 + "Connection: keep-alive\r\nContent-Length: 1\r\n\r\nx", true},
                      TKeepAliveRow{"ValueTrimmedAndAnyCase", k404 + "Connection:   Keep-Alive  \r\nContent-Length: 0\r\n\r\n", true},
                      TKeepAliveRow{"ProxyConnection", k404 + "Proxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n", true},
                      TKeepAliveRow{"SuccessWithKeepAlive", k200 + "Connection: keep-alive\r\nContent-Length: 2\r\n\r\nOK", true},
                      TKeepAliveRow{"FailureWithoutKeepAlive", k404 + "Content-Length: 1\r\n\r\nx", false},
                      TKeepAliveRow{"ConnectionClose", k404 + "Connection: close\r\nContent-Length: 1\r\n\r\nx", false},
                      TKeepAliveRow{"KeepAliveButGatewayClosed", k404 + "Connection: keep-alive\r\n\r\nx", false, true}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tarvik::loopback
