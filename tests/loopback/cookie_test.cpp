// SPDX-License-Identifier: Apache-2.0
// Cookies that replies set and the Cookie line they put on later requests,
// with the client's clock hook standing in for the passing of time.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_gateway.h"
#include "tests/loopback/loopback_support.h"

namespace tarvik::loopback {
namespace {

using fixture::TFakeGateway;
using fixture::TScript;

constexpr TUnixTime kT0 = 1'700'000'000;  // 2023-11-14 22:13:20 GMT

// The argument must be empty or whole header lines, each with its CRLF, because Content-Length
// follows it directly. The length 2 is that of the body "OK".
std::string Ok(const std::string& headerLines) {
  return "HTTP/1.0 200 OK\r\n" + headerLines + "Content-Length: 2\r\n\r\nOK";
}

struct TCookieRow {
  const char* Name;
  std::vector<std::string> Replies;  // served one per send, before the checked send
  // With Max-Age=60 the cookie is still sent after 59 seconds and gone after 61; the exact second
  // 60 is not pinned down.
  TUnixTime Advance;                 // seconds between the last reply and the checked send
  // Several cookies are joined by "; " with the longest path first, not in the order they were
  // set: a with "/" then b with "/sdk/" gives "b=2; a=1".
  std::string Sent;                  // the checked send's Cookie value; empty: no Cookie line
};
void PrintTo(const TCookieRow& row, std::ostream* os) { *os << row.Name; }

class Cookies : public ::testing::TestWithParam<TCookieRow> {};

TEST_P(Cookies, NextRequestCarries) {
  TFakeGateway gw;
  TIdHTTP http;
  TUnixTime now = kT0;
  // Captured by reference, so moving `now` forward later is what the client sees as time passing;
  // a copy would stay at kT0.
  http.Now = [&] { return now; };
  for (const std::string& reply : GetParam().Replies) {
    gw.Enqueue(TScript::Reply(reply));
    // The outcome is not checked here, because some rows reply with a 404 or break off inside the
    // headers, and their cookies must be kept all the same.
    Post(http, gw.Url());
    http.CloseConnection();  // the send command's housekeeping keeps the cookies
    http.ResetRequest();
  }
  now += GetParam().Advance;
  // No reply is enqueued for this send, yet it must still succeed with the body "OK".
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));

  std::vector<std::string> requests = gw.Requests();
  // An assertion that stops the test, since front() and back() below need a request to look at.
  // The count is one request per reply plus the checked one.
  ASSERT_EQ(requests.size(), GetParam().Replies.size() + 1);
  // The first request goes out before any reply has set a cookie, so it must have no Cookie line.
  EXPECT_EQ(requests.front(), ExpectedRequest(gw.HostPort(), kSendBody));
  EXPECT_EQ(Escaped(requests.back(), 4096), Escaped(ExpectedRequest(gw.HostPort(), kSendBody, GetParam().Sent), 4096));
}

// The test clock starts between these two dates, so the Expires rows do not depend on the date of
// the machine.
const std::string kPast = "Thu, 01 Jan 1970 00:00:10 GMT";
const std::string kFuture = "Fri, 01 Jan 2100 00:00:00 GMT";

// Expires wins over Max-Age here, the reverse of RFC 6265, so a change towards that standard
// breaks ExpiresBeatsMaxAge. Paths are compared with case, cookie names without. A cookie with an
// empty value is not sent, nor is a Secure one over this plain http connection. Cookies also count
// when they come in a 100 Continue block.
INSTANTIATE_TEST_SUITE_P(
    Loopback, Cookies,
    ::testing::Values(
        TCookieRow{"PathRoot", {Ok("Set-Cookie: sid=abc; Path=/\r\n")}, 0, "sid=abc"},
        TCookieRow{"PathDirectory", {Ok("Set-Cookie: sid=abc; path=/sdk/\r\n")}, 0, "sid=abc"},
        TCookieRow{"PathQuoted", {Ok("Set-Cookie: sid=abc; Path=\"/\"\r\n")}, 0, "sid=abc"},
        TCookieRow{"PathElsewhere", {Ok("Set-Cookie: sid=abc; Path=/other/\r\n")}, 0, ""},
        TCookieRow{"PathCaseMatters", {Ok("Set-Cookie: sid=abc; Path=/SDK/\r\n")}, 0, ""},
        TCookieRow{"Secure", {Ok("Set-Cookie: sid=abc; Path=/; Secure\r\n")}, 0, ""},
        TCookieRow{"SecureAnyCase", {Ok("Set-Cookie: sid=abc; SECURE; Path=/\r\n")}, 0, ""},
        TCookieRow{"EmptyValue", {Ok("Set-Cookie: sid=; Path=/\r\n")}, 0, ""},
        TCookieRow{"ForeignDomain", {Ok("Set-Cookie: sid=abc; Path=/; Domain=example.com\r\n")}, 0, ""},
        TCookieRow{"DomainOfTheHost", {Ok("Set-Cookie: sid=abc; Path=/; Domain=127.0.0.1\r\n")}, 0, "sid=abc"},
        TCookieRow{"ExpiresPast", {Ok("Set-Cookie: sid=abc; Path=/; Expires=" + kPast + "\r\n")}, 0, ""},
        TCookieRow{"ExpiresFuture", {Ok("Set-Cookie: sid=abc; Path=/; expires=" + kFuture + "\r\n")}, 0, "sid=abc"},
        TCookieRow{"MaxAgeNotYetPassed", {Ok("Set-Cookie: sid=abc; Path=/; Max-Age=60\r\n")}, 59, "sid=abc"},
        TCookieRow{"MaxAgePassed", {Ok("Set-Cookie: sid=abc; Path=/; Max-Age=60\r\n")}, 61, ""},
        TCookieRow{"ExpiresBeatsMaxAge", {Ok("Set-Cookie: sid=abc; Path=/; Max-Age=3600; Expires=" + kPast + "\r\n")}, 0, ""},
        TCookieRow{"NoExpiryLastsTheRun", {Ok("Set-Cookie: sid=abc; Path=/\r\n")}, 10 * 365 * 86400, "sid=abc"},
        TCookieRow{"LongestPathFirst", {Ok("Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Path=/sdk/\r\n")}, 0, "b=2; a=1"},
        TCookieRow{"ReplacedByNameIgnoringCase",
                   {Ok("Set-Cookie: SID=1; Path=/\r\n"), Ok("Set-Cookie: sid=2; Path=/\r\n")}, 0, "sid=2"},
        TCookieRow{"KeptFromEarlierReplies", {Ok("Set-Cookie: a=1; Path=/\r\n"), Ok("")}, 0, "a=1"},
        TCookieRow{"SetCookie2", {Ok("Set-Cookie2: v2=x; Version=1; Path=/\r\n")}, 0, "v2=x"},
        TCookieRow{"BothBlocksOfContinueThenOk",
                   {"HTTP/1.1 100 Continue\r\nSet-Cookie: a=1; Path=/sdk/\r\n\r\n" + Ok("Set-Cookie: b=2; Path=/\r\n")}, 0,
                   "a=1; b=2"},
        TCookieRow{"FromAFailedReply", {"HTTP/1.0 404 Not Found\r\nSet-Cookie: f=1; Path=/\r\nContent-Length: 0\r\n\r\n"}, 0,
                   "f=1"},
        TCookieRow{"FromAReplyCutInItsHeaders", {"HTTP/1.0 200 OK\r\nSet-Cookie: c=1; Path=/\r\n"}, 0, "c=1"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tarvik::loopback
