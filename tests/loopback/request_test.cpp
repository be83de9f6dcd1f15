// SPDX-License-Identifier: Apache-2.0
// What the gateway receives: the exact request bytes, header order and form
// body, on a first send and on later sends with and without a reset.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_gateway.h"
#include "tests/loopback/loopback_support.h"

namespace tarvik::loopback {
namespace {

using fixture::TFakeGateway;
using fixture::TScript;

TEST(Request, FirstAndLaterSendsCarryTheSameBytes) {
  TFakeGateway gw;
  TIdHTTP http;
  const std::string expected = ExpectedRequest(gw.HostPort(), kSendBody);

  // First send, then the send command's housekeeping.
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));
  http.CloseConnection();
  http.ResetRequest();
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));

  // A failed send is not followed by a reset; the retry looks the same.
  gw.Enqueue(TScript::Reply("HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Status("HTTP/1.0 500 Internal Server Error", 500, ""));
  EXPECT_EQ(http.Request.ContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(http.Request.Connection, "keep-alive");
  EXPECT_EQ(http.Request.ContentLength, static_cast<std::int64_t>(kSendBody.size()));
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));

  std::vector<std::string> requests = gw.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(Escaped(requests[i], 4096), Escaped(expected, 4096)) << "request " << i;
  }
}

TEST(Request, TargetKeepsTheQuery) {
  TFakeGateway gw;
  TIdHTTP http;
  EXPECT_EQ(Post(http, gw.Url("/sdk/send?a=1"), {"x=1"}), TOutcome::Body("OK"));
  ASSERT_EQ(gw.Requests().size(), 1u);
  EXPECT_EQ(gw.Requests()[0], ExpectedRequest(gw.HostPort(), "x=1", "", "/sdk/send?a=1"));
}

TEST(Request, TraceSeesEveryByteBothWays) {
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  TFakeGateway gw;
  gw.Enqueue(TScript::ReplyInPieces(reply, 7));
  TIdHTTP http;
  std::string sent, received;
  http.OnTrace = [&](TTraceDirection direction, std::string_view bytes) {
    (direction == TTraceDirection::Sent ? sent : received).append(bytes);
  };
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("hello"));
  ASSERT_EQ(gw.Requests().size(), 1u);
  EXPECT_EQ(sent, gw.Requests()[0]);
  EXPECT_EQ(received, reply);
}

// The content type setting: replaced by the form type when empty or
// "text/html" in any case, otherwise sent as set.
struct TContentTypeRow {
  const char* Name;
  const char* Setting;
  const char* Sent;
};
void PrintTo(const TContentTypeRow& row, std::ostream* os) { *os << row.Name; }

class ContentType : public ::testing::TestWithParam<TContentTypeRow> {};

TEST_P(ContentType, IsSentAsTheRuleSays) {
  TFakeGateway gw;
  TIdHTTP http;
  http.Request.ContentType = GetParam().Setting;
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));
  ASSERT_EQ(gw.Requests().size(), 1u);
  EXPECT_EQ(HeaderOf(gw.Requests()[0], "Content-Type"), std::optional<std::string>(GetParam().Sent));
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, ContentType,
    ::testing::Values(TContentTypeRow{"Empty", "", "application/x-www-form-urlencoded"},
                      TContentTypeRow{"Default", "text/html", "application/x-www-form-urlencoded"},
                      TContentTypeRow{"OtherCase", "TEXT/Html", "application/x-www-form-urlencoded"},
                      TContentTypeRow{"Custom", "text/plain; charset=utf-8", "text/plain; charset=utf-8"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A few form bodies over the wire; the encoder's own table lives with the
// gateway's unit tests.
struct TFormRow {
  const char* Name;
  TFieldList Fields;
  std::string Body;
};
void PrintTo(const TFormRow& row, std::ostream* os) { *os << row.Name; }

class FormOnTheWire : public ::testing::TestWithParam<TFormRow> {};

TEST_P(FormOnTheWire, BodyAndLength) {
  TFakeGateway gw;
  TIdHTTP http;
  EXPECT_EQ(Post(http, gw.Url(), GetParam().Fields), TOutcome::Body("OK"));
  ASSERT_EQ(gw.Requests().size(), 1u);
  EXPECT_EQ(gw.Requests()[0], ExpectedRequest(gw.HostPort(), GetParam().Body));
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, FormOnTheWire,
    ::testing::Values(
        TFormRow{"Empty", {}, ""},
        TFormRow{"OneLineHasNoAmpersand", {"a=b c"}, "a=b+c"},
        TFormRow{"ReservedBytesAndLineBreak", {"v=.-_~*+=&%/\r\nz", "n"}, "v=%2E%2D%5F%7E%2A%2B%3D%26%25%2F%0D%0Az&n&"},
        TFormRow{"EmptyValueAndBareLineWithSpaces", {"accName=", "a b"}, "accName=&a b&"},
        TFormRow{"OneBareLineIsTrimmed", {"  bare line  "}, "bare line"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tarvik::loopback
